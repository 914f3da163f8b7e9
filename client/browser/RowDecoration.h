#pragma once

// The Display texts of column rows: a duration or a track number before an item's name, a count after a
// label, a date for an add time. The fills run them on the worker that builds the column, on rows no
// other thread sees yet.

#include "client/core/database.h"

// Each works on a column's table in place: Display is added as a column when the table has none (it then
// starts empty in every row).
//
// "3:25--Intro": with an ItemDur column (seconds), every row gets its time text before the name; without
// one the rows stay.
void prefixDuration(QxTable& rows);
// The seconds a duration text gives, the same value as qx::floatValueOf().
float durationSeconds(QStringView text);
// "7--Intro": every row gets its Track text ("0" without one, or when it is empty) before the name.
void prefixTrack(QxTable& rows);
// "Artist (12)": rows with a rowCount text get it after the label; a row whose rowCount is empty (a bare
// label, whose count could not be had) stays.
void postfixCount(QxTable& rows);
// "2005-01-01": every row's Display becomes the local date of its Added time (the Added text itself when
// that is no time the calendar can show).
void displayAddedDate(QxTable& rows);
