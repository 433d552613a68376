// model.cpp -- the screen kept in memory
//
// On a terminal it is what a redraw after a stop draws again; off one it is
// what the transcript writes out.
#include "screen/internal.h"

#include <cstring>

Model model;

void model_clear()
{
    memset(model.cells, ' ', sizeof model.cells);
    memset(model.weights, ROUTINE, sizeof model.weights);
    model.column = 1;
    model.row = 1;
}

void model_move(int column, int row)
{
    model.column = column;
    model.row = row;
}

static void new_line()
{
    model.column = 1;
    if (model.row < SCREEN_ROWS) {
        model.row++;
        return;
    }
    memmove(model.cells[0], model.cells[1], sizeof model.cells - sizeof model.cells[0]);
    memset(model.cells[SCREEN_ROWS - 1], ' ', SCREEN_COLUMNS);
    memmove(model.weights, model.weights + 1, SCREEN_ROWS - 1);
    model.weights[SCREEN_ROWS - 1] = ROUTINE;
    model.scrolled++;
}

void model_put(const char *text, size_t length, bool store)
{
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n') {
            new_line();
            continue;
        }
        if (model.column > SCREEN_COLUMNS)
            new_line();
        if (store)
            model.cells[model.row - 1][model.column - 1] = text[i];
        model.column++;
    }
}

size_t model_width(int row)
{
    size_t width = SCREEN_COLUMNS;
    while (width > 0 && model.cells[row - 1][width - 1] == ' ')
        width--;
    return width;
}
