#pragma once

// The table of IAX lines: one record per line, shared by the line manager and the line players under
// `iaxMutex`. A line is free when it has neither a call nor a player, and no player is being loaded for it.

#include <cstdint>
#include <mutex>

struct iax_session;
class iaxline;

// Receive procedure: the player, the frame payload and its length; 0 when stored, -1 when dropped.
using LineRxProc = int (*)(iaxline* player, const uint8_t* data, int length);
// Send procedure: the player, out: byte length, in/out: sample count; the payload (held by the player
// until its next call) or null when no frame is ready.
using LineTxProc = const uint8_t* (*)(iaxline* player, int* length, int* samples);

struct iaxlinerec {
    iax_session* session;
    int32_t format;
    uint16_t rate;
    uint8_t feed;
    LineTxProc audioTXproc;
    LineRxProc audioRXproc;
    LineTxProc aux_audioTXproc;
    LineRxProc aux_audioRXproc;
    iaxline* player;
    int32_t pNum;
    // Set while the load task of an accepted call runs: the line is not free until the task has ended,
    // even when its caller hangs up before the player exists.
    uint8_t loading;
    uint8_t chan;
    char calling_number[256];
    char calling_name[256];
    char called_number[256];
    char called_context[256];
};

extern iaxlinerec* iaxlines;
extern int lineCount;
extern std::mutex iaxMutex;

// Makes a zero-filled table of `count` lines (player numbers -1); frees any earlier one.
bool makeLineTable(int count);
void freeLineTable();
// Under iaxMutex: whether line n takes a new call.
bool lineIsFree(const iaxlinerec& line);
// Under iaxMutex: the line lets go of its call and its player (the caller's texts and the load mark stay).
void clearLineRecord(iaxlinerec& line);
