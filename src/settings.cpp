// settings.cpp -- what the admin says of the product, beyond the command line
//
// Settings come from the environment, so that the systemd timer's settings
// files give them as well as a shell or a crontab.  An unknown value is
// refused before the log is touched: a setting that says what cannot be
// trusted of the product must never be half understood.
#include "brantok.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const struct {
    const char *value;
    writers_setting setting;
} WRITERS_VALUES[] = {
    {"per-write", WRITERS_PER_WRITE},
    {"namespace", WRITERS_NAMESPACE},
};

static const struct {
    const char *value;
    in_place_setting setting;
} IN_PLACE_VALUES[] = {
    {"collapse", IN_PLACE_COLLAPSE},
    {"punch", IN_PLACE_PUNCH},
};

static const struct {
    const char *value;
    scan_setting setting;
} SCAN_VALUES[] = {
    {"proven", SCAN_PROVEN},
    {"trusted", SCAN_TRUSTED},
};

[[noreturn]] static void refuse_setting(const char *name, const char *value,
                                        const char *expected)
{
    char why[160];
    snprintf(why, sizeof why, "%s=\"%.40s\" is not %s", name, value, expected);
    errno = EINVAL;
    stage_error(STAGE_EXAMINE, why);
}

// The value of a setting among those it may take; an unset or empty one is
// the default.  Never returns on an unknown value.
template <typename T, size_t N>
static void read_setting(const char *name, const T (&values)[N], const char *expected,
                         decltype(values[0].setting) *setting)
{
    const char *value = getenv(name);
    if (value == nullptr || *value == '\0')
        return;
    for (const T &v : values) {
        if (strcmp(value, v.value) == 0) {
            *setting = v.setting;
            return;
        }
    }
    refuse_setting(name, value, expected);
}

// read_settings -- the settings in force.  Never returns on an unknown value.
settings read_settings()
{
    settings s = {WRITERS_SEEN, IN_PLACE_COLLAPSE, SCAN_PROVEN};
    read_setting("BRANTOK_WRITERS", WRITERS_VALUES, "per-write or namespace", &s.writers);
    read_setting("BRANTOK_IN_PLACE", IN_PLACE_VALUES, "collapse or punch", &s.in_place);
    read_setting("BRANTOK_SCAN", SCAN_VALUES, "proven or trusted", &s.scan);
    return s;
}
