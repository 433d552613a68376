// failure.h -- what a failed run must leave on the screen and on the disk
#pragma once

#include "harness.h"

#include <cstring>
#include <vterm.h>

constexpr int NO_TEMP = -1;

struct Failure {
    int error;
    int stage;
    int row;          // where the error line lands
    bool log_deleted; // otherwise the log is unchanged
    int temp_blocks;  // blocks of the new tail left in the temporary file, or NO_TEMP
    const char *note = nullptr; // in the reason given under the error line, if any
};

inline void expect_error_screen(const Screen &s, const Failure &f)
{
    EXPECT_FALSE(s.timed_out);
    EXPECT_EQ(s.status, f.error);
    EXPECT_EQ(s.row(f.row), "Error " + std::to_string(f.error) + " During Stage " +
                                std::to_string(f.stage) +
                                " File Analysis : " + strerror(f.error));
    // The reason, broken over the rows below the error line, no further than
    // row 19; below it, nothing.
    std::string note;
    int r = f.row + 1;
    for (; f.note != nullptr && r <= 19 && !s.row(r).empty(); r++)
        note += (note.empty() ? "" : " ") + s.row(r);
    if (f.note != nullptr) {
        EXPECT_NE(note.find(f.note), std::string::npos) << "the reason: " << note;
    }
    for (; r <= 25; r++)
        EXPECT_EQ(s.row(r), "") << "row " << r;
    EXPECT_EQ(s.cursor_row, 20);
    EXPECT_EQ(s.cursor_column, 1);
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(s.cursor_shape, VTERM_PROP_CURSORSHAPE_BLOCK);
}

// The screen's text as the plain transcript has it: a reason broken over the
// rows under the error line is one line there.
inline std::string as_transcript(const Screen &s, int error_row)
{
    std::string text;
    for (int r = 1; r <= error_row; r++)
        text += s.row(r) + "\n";
    std::string note;
    for (int r = error_row + 1; r <= 19 && !s.row(r).empty(); r++)
        note += (note.empty() ? "" : " ") + s.row(r);
    if (!note.empty())
        text += note + "\n";
    return text;
}

// log: the log before the run; kept: the tail a finished trim would keep.
inline void expect_files_left(const std::string &dir, const std::string &log,
                              const std::string &kept, const Failure &f)
{
    const std::string log_path = dir + "/sorv.log", temp_path = dir + "/sorv-log.$$$";
    if (f.log_deleted) {
        EXPECT_FALSE(file_exists(log_path));
    } else {
        EXPECT_TRUE(read_file(log_path) == log) << "the log changed";
    }
    if (f.temp_blocks == NO_TEMP) {
        EXPECT_FALSE(file_exists(temp_path));
        return;
    }
    std::string temp = read_file(temp_path);
    EXPECT_EQ(temp.size(), f.temp_blocks * BLOCK);
    EXPECT_TRUE(temp == kept.substr(0, temp.size())) << "not the start of the new tail";
}
