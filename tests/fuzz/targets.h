// SPDX-License-Identifier: LGPL-2.1-or-later
// The fuzz targets' bodies, shared by the libFuzzer entry points and the
// replay test that runs the seed corpus through them in ordinary builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Drops every log message below critical, so that warnings about bad
// input cost nothing; criticals and errors (broken assertions) abort, so
// that they count as crashes. Installs the process's one log writer:
// call it once, before anything logs.
void silence_log ();

// Loads @size bytes as an XML tree with the component's in-memory loader,
// checks the tree's links and exercises the element functions on it.
// Returns whether the loader accepted the input.
bool xml_one_input (const std::uint8_t *data, std::size_t size);

// Writes @size bytes to a description file, loads it, merges it with a
// fixed description of the same service in both directions and deletes
// each file again as the registry would. Returns whether the parser
// accepted the input.
bool description_one_input (const std::uint8_t *data, std::size_t size);

// What the differential check made of an input.
enum class Judgement { well_formed, not_well_formed, left_aside };

// Judges @size bytes with the XML component's in-memory loader and with
// expat, and aborts when the two disagree on whether the input is
// well-formed. Inputs one of them does not judge on purpose (see the
// target's source) are left aside.
Judgement xml_expat_one_input (const std::uint8_t *data, std::size_t size);

}  // namespace fuzz
