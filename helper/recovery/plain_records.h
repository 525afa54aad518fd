// The records that every tool run writes (a tool's process, a route), written
// and read without building a JSON tree: a session of 2000 routes writes and
// reads back about 6000 of them. Byte for byte what the JSON writer makes, and
// read as strictly as the JSON reader reads them; anything else is left to it.
#pragma once

#include <string>
#include <string_view>

#include "recovery/entry.h"

namespace varnok {

// Appends the record's line (without its newline) when it is a tool, an
// engine or a route record whose words need no escaping; false otherwise,
// with nothing appended.
bool encodePlainRecord(const JournalEntry& entry, std::string& line);

// Reads a line of exactly the form encodePlainRecord writes; false for any
// other line, which the JSON reader then judges.
bool decodePlainRecord(std::string_view line, JournalEntry& entry);

}  // namespace varnok
