// internal.h -- what the two halves of the screen layer share
#pragma once

#include <cstddef>

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;

// screen.cpp: PC text to standard output in the locale's character set.
void emit_pc_text(const char *text, size_t length);

// transcript.cpp: the screen kept in memory when there is no terminal.
void transcript_start();
void transcript_clear();
void transcript_move(int column, int row);
void transcript_put(const char *text, size_t length);
void transcript_sync();
void transcript_advance(const char *text, size_t length);
