#pragma once

// The server commands of the effects editor over the chains of the host's items, and chain files.

#include "server-modules/unithost/AUManager.h"

#include <cstdint>
#include <string>

class TaskItem;

// Registers fxlist, fxslots, fxinsert, fxbypass, fxcue, fxparam, fxpreset, fxvalstr, fxwatch, fxls,
// fxsave and config with the host's command layer.
void registerFxCommands();

// Chains of owners that are not players (recorders, outputs) are entered by their UID and bus.
void registerChainOwner(uint32_t uid, uint8_t bus, AUManager* chain);
void unregisterChainOwner(AUManager* chain);

// Writes every chain of the UID as a chain file; false when the file cannot be written.
bool saveChainFile(uint32_t uid, const std::string& path);
// Loads a chain file into the chains of the UID; false (and a server-log line) when it cannot be read.
// Units that are not installed leave their slot empty.
bool loadChainFile(uint32_t uid, const std::string& path);
// The same from text, for the reader's tests.
bool loadChainText(uint32_t uid, const std::string& text);

// Resolves a chain file name inside the "file_fx_dir" setting; empty when the name would leave it.
std::string resolveChainName(const std::string& name);

// Task procedure: loads the chain file named by the task (its name) into the chains of its UID.
void fxLoadConfigFromTask(TaskItem* task);
