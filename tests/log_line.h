// log_line.h -- the numbered lines the stand-in product writes
#pragma once

#include <cstdio>
#include <cstring>

constexpr size_t LINE_LENGTH = 64;

inline void make_line(char *line, unsigned long long number)
{
    snprintf(line, LINE_LENGTH, "%020llu ", number);
    memset(line + 21, 'a' + static_cast<int>(number % 26), LINE_LENGTH - 22);
    line[LINE_LENGTH - 1] = '\n';
}
