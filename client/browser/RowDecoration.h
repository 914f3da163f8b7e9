#pragma once

// The Display texts of column rows: a duration or a track number before an item's name, a count after a
// label, a date for an add time. The fills run them on the worker that builds the column, on rows no
// other thread sees yet.

#include "client/core/database.h"

// "3:25--Intro": rows with an ItemDur (seconds) get its time text before the name; others stay.
void prefixDuration(QxRows& rows);
// "7--Intro": every row gets its Track text ("0" without one) before the name.
void prefixTrack(QxRows& rows);
// "Artist (12)": rows with a rowCount get it after the label; others stay.
void postfixCount(QxRows& rows);
// "2005-01-01": every row's Display becomes the local date of its Added time (the Added text itself when
// that is no time the calendar can show).
void displayAddedDate(QxRows& rows);
