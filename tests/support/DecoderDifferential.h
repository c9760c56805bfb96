// The receive decoder that drops input past its bound, against the same
// decoder fed one byte at a time (so nothing is ever dropped), over streams
// of ports opened one after another, each maybe ending inside a message.
//
// What must hold: every message none of whose bytes was dropped comes out as
// the byte-by-byte decoder reports it, in order; a message that lost a byte
// is lost whole; and the drop notes add up to the bytes dropped plus the
// rest of each cut message after its first dropped byte. A fresh port
// begins at its first byte, whatever the old port's drop left unfinished.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quillon::test {

// A choice between lo and hi, both included: a seeded generator, or a
// fuzzer's bytes.
using Pick = std::function<std::size_t(std::size_t lo, std::size_t hi)>;

// Plays one schedule made from `pick`; empty when both agree, else what
// differs.
std::string compareDroppingDecoder(const Pick& pick);

}  // namespace quillon::test
