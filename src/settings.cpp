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

[[noreturn]] static void refuse_setting(const char *name, const char *value,
                                        const char *expected)
{
    char why[160];
    snprintf(why, sizeof why, "%s=\"%.40s\" is not %s", name, value, expected);
    errno = EINVAL;
    stage_error(STAGE_EXAMINE, why);
}

// read_settings -- the settings in force; an unset or empty one is the
// default.  Never returns on an unknown value.
settings read_settings()
{
    settings s = {WRITERS_SEEN};
    const char *writers = getenv("BRANTOK_WRITERS");
    if (writers != nullptr && *writers != '\0') {
        bool known = false;
        for (const auto &v : WRITERS_VALUES) {
            if (strcmp(writers, v.value) == 0) {
                s.writers = v.setting;
                known = true;
            }
        }
        if (!known)
            refuse_setting("BRANTOK_WRITERS", writers, "per-write or namespace");
    }
    return s;
}
