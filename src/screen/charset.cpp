// charset.cpp -- PC text (code page 437) in the locale's character set
//
// Each PC character is converted once, at start, into a table: the banner's
// sharp s is "ß" in a UTF-8 locale, the byte 0xDF in a Latin-1 one and "ss"
// in plain ASCII (cron's C locale), and no byte outside the locale's
// character set is ever written.  UTF-8 is built in; the C library converts
// into any other set.
#include "screen/internal.h"

#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

static char table[256][PC_CHAR_MAX];
static unsigned char lengths[256];

// The PC's sharp s, and what it becomes where there is no conversion.
static constexpr unsigned char PC_SHARP_S = 0xE1;

static void set_entry(int pc, const char *text, size_t length)
{
    memcpy(table[pc], text, length);
    lengths[pc] = static_cast<unsigned char>(length);
}

// The PC's upper half in UTF-8, the character set of nearly every locale, is
// built in: asking the C library's converter loads a module of its own,
// half a millisecond of a run that may last five.  Other sets are asked.
static const char *const PC_UTF8[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç",      // 80
    "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",      // 88
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù",      // 90
    "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",      // 98
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º",      // A0
    "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",      // A8
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖",      // B0
    "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",      // B8
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟",      // C0
    "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",      // C8
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫",      // D0
    "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",      // D8
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ",      // E0
    "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",      // E8
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈",      // F0
    "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00a0", // F8
};

static void set_unconverted()
{
    for (int pc = 0x80; pc < 256; pc++)
        set_entry(pc, "?", 1);
    set_entry(PC_SHARP_S, "ss", 2);
}

void charset_init()
{
    // ASCII is the same in the PC's set and in every locale's.
    for (int pc = 0; pc < 0x80; pc++) {
        char c = static_cast<char>(pc);
        set_entry(pc, &c, 1);
    }
    set_unconverted();

    const char *codeset = nl_langinfo(CODESET);
    if (strcmp(codeset, "UTF-8") == 0) {
        for (int pc = 0x80; pc < 256; pc++)
            set_entry(pc, PC_UTF8[pc - 0x80], strlen(PC_UTF8[pc - 0x80]));
        return;
    }
    char target[64];
    if (snprintf(target, sizeof target, "%s//TRANSLIT", codeset) >=
        static_cast<int>(sizeof target))
        return;
    iconv_t cd = iconv_open(target, "CP437");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return;
    for (int pc = 0x80; pc < 256; pc++) {
        char in = static_cast<char>(pc), out[PC_CHAR_MAX];
        char *from = &in, *to = out;
        size_t in_left = 1, out_left = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr); // a fresh shift state
        if (iconv(cd, &from, &in_left, &to, &out_left) != static_cast<size_t>(-1) &&
            in_left == 0 && to > out)
            set_entry(pc, out, static_cast<size_t>(to - out));
    }
    iconv_close(cd);
}

size_t pc_to_locale(const char *text, size_t length, char *out)
{
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char pc = static_cast<unsigned char>(text[i]);
        memcpy(out + n, table[pc], lengths[pc]);
        n += lengths[pc];
    }
    return n;
}
