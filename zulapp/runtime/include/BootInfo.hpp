// "BootInfo.txt": the boot entries ("current", "rollback", "update") as a
// CRC-32 (least-significant byte first) over records of an escaped key, "=",
// an escaped value and a zero byte, ended by an empty record.
#pragma once

#include <cstdint>
#include <functional>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.IniDocument.hpp"
#include "ZIDUD.SmartPtr.hpp"

using BootInfoMap = VivedOzuzoveDezezazudNs::IniDocument::Entries;

// The file's bytes for the map, keys in ascending order. Empty on failure.
VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> EncodeBootInfo(const BootInfoMap& map);

// Parses the file's bytes into the map (entries replace, the map is not
// emptied first). False for a short file, a CRC mismatch or a malformed
// record; the map is then emptied.
bool DecodeBootInfo(const uint8_t* bytes, uint64_t length, BootInfoMap& map);

// Replaces the file at the folder registry's path (or the given path) as a
// whole: a temporary file beside it is written, synchronised and renamed over
// it, so the old file stays until the new one is complete.
bool WriteBootInfo(const BootInfoMap& map);
bool WriteBootInfo(const char* path, const BootInfoMap& map);

// Reads the file into the map; false with the map unchanged when the file
// cannot be read, false with the map emptied when it is not valid.
bool ReadBootInfo(BootInfoMap& map);
bool ReadBootInfo(const char* path, BootInfoMap& map);

// What UpdateBootInfo did.
enum class BootInfoUpdate {
    ReadFailed,   // missing or not valid: nothing written
    Unchanged,    // change answered false: nothing written
    WriteFailed,  // the old file stays
    Written,
};

// One read-modify-write of the file: reads it, hands the entries to change
// and writes them back when it answers true, all under one process-wide
// lock that every such step takes, so that two of them (two console
// sessions, a session and a package commit) never lose each other's change.
// change runs with the lock held: it must not take it again.
BootInfoUpdate UpdateBootInfo(const std::function<bool(BootInfoMap&)>& change);
BootInfoUpdate UpdateBootInfo(const char* path, const std::function<bool(BootInfoMap&)>& change);
