/*
 * Keeps the global table of line records and its count, replacing or freeing both under iaxMutex.
 * lineIsFree and clearLineRecord work on a single record and take no lock themselves.
 */
#include "server-modules/iaxline/LineTable.h"

#include <cstring>
#include <new>

iaxlinerec* iaxlines = nullptr;
int lineCount = 0;
std::mutex iaxMutex;

bool makeLineTable(int count)
{
    std::lock_guard<std::mutex> g(iaxMutex);
    // The old table goes first, so a failed call leaves no table and a count of 0.
    delete[] iaxlines;
    iaxlines = nullptr;
    lineCount = 0;
    if (count <= 0)
        return false;
    iaxlines = new (std::nothrow) iaxlinerec[size_t(count)];
    if (!iaxlines)
        return false;
    std::memset(static_cast<void*>(iaxlines), 0, sizeof(iaxlinerec) * size_t(count));
    // Zeroed records already count as free; only pNum is empty at -1.
    for (int i = 0; i < count; ++i)
        iaxlines[i].pNum = -1;
    lineCount = count;
    return true;
}

void freeLineTable()
{
    std::lock_guard<std::mutex> g(iaxMutex);
    delete[] iaxlines;
    iaxlines = nullptr;
    lineCount = 0;
}

bool lineIsFree(const iaxlinerec& line)
{
    return !line.session && !line.player && !line.loading;
}

// Leaves loading untouched, so a line whose player is still loading does not become free here.
void clearLineRecord(iaxlinerec& line)
{
    line.session = nullptr;
    line.rate = 0;
    line.format = 0;
    line.feed = 0;
    line.audioTXproc = nullptr;
    line.audioRXproc = nullptr;
    line.aux_audioTXproc = nullptr;
    line.aux_audioRXproc = nullptr;
    line.player = nullptr;
    line.pNum = -1;
    line.chan = 0;
}
