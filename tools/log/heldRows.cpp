/*
 * Keeps rows and missed polls in arrival order as variable-length entries in one byte ring, read
 * and trimmed from head_. pushRow packs a row's cells into a compact body (a kind bitmap, then
 * varints, raw doubles and length-prefixed text), pushMissed stores a reason as the body, and both
 * go through push, which drops the oldest entry once maxEntries_ is reached and grows the ring
 * when the entry fits nowhere. Offsets taken by at and next are logical, counted from head_, and
 * used_ includes pad bytes skipped at the ring's end, so an entry never straddles the end.
 */
#include "log/heldRows.h"

#include <algorithm>
#include <cstring>

namespace navlog {

namespace {

// An entry: its body's length with the top bit set for a missed poll, its time, its body.
constexpr std::size_t headerBytes = 4 + 8;
// A body's length must stay below this bit; readers mask it off.
constexpr std::uint32_t missedBit = 0x80000000u;
constexpr std::uint32_t padMark = 0xffffffffu;  // the rest of the ring up to its end is unused
constexpr std::size_t firstRing = 64 * 1024;
// Kinds of a row's cells and ages, two bits each, in this many bytes.
constexpr std::size_t kindBytes = (navproto::channelCount + 2 + 3) / 4;

// Base 128, low bits first, the top bit set on every byte but the last: 300 goes out as 0xAC 0x02.
void putVarint(std::string &out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Reads until a byte without the top bit and leaves p just past it.
std::uint64_t getVarint(const char *&p) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        auto byte = static_cast<unsigned char>(*p++);
        v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return v;
    }
}

// The double's bytes in the host's order; getDouble copies them back the same way.
void putDouble(std::string &out, double v) {
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    out.append(bytes, 8);
}

double getDouble(const char *&p) {
    double v;
    std::memcpy(&v, p, 8);
    p += 8;
    return v;
}

// ORs the two bits into place, so the byte must start zeroed, as pushRow's assign does. Kind i
// sits at bit 2*(i%4) of byte i/4.
void setKind(std::string &out, std::size_t i, unsigned kind) {
    out[i / 4] = static_cast<char>(static_cast<unsigned char>(out[i / 4]) | kind << (i % 4 * 2));
}

unsigned getKind(const char *kinds, std::size_t i) {
    return static_cast<unsigned char>(kinds[i / 4]) >> (i % 4 * 2) & 3u;
}

}  // namespace

// packed_ is reused between calls as scratch space.
std::size_t heldRows::pushRow(const navRow &row) {
    packed_.assign(kindBytes, '\0');
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
        const cell &c = row.cells[i];
        setKind(packed_, i, static_cast<unsigned>(c.what));
        switch (c.what) {
            case cell::kind::null:
                break;
            case cell::kind::integer: {
                // Zig-zag: small negative numbers stay short too.
                auto u = static_cast<std::uint64_t>(c.integer);
                // For example, -1 becomes 1, 1 becomes 2 and -2 becomes 3.
                putVarint(packed_, (u << 1) ^ (c.integer < 0 ? ~0ull : 0ull));
                break;
            }
            case cell::kind::real:
                putDouble(packed_, c.real);
                break;
            case cell::kind::text:
                putVarint(packed_, c.text.size());
                packed_ += c.text;
                break;
        }
    }
    // The two ages take the kind slots just past the cells; an absent age leaves its bits zero and
    // adds no bytes.
    std::size_t i = row.cells.size();
    for (const auto &age : {row.shipAge, row.vehicleAge}) {
        if (age) {
            setKind(packed_, i, static_cast<unsigned>(cell::kind::real));
            putDouble(packed_, *age);
        }
        ++i;
    }
    return push(false, row.receivedUs, packed_);
}

std::size_t heldRows::pushMissed(std::int64_t polledUs, std::string_view reason) {
    return push(true, polledUs, reason);
}

// The body stores no cell count: out.cells must already hold as many cells as the packed row, or
// kinds and bytes are read out of step.
void heldRows::unpackRow(const entry &e, navRow &out) {
    out.receivedUs = e.us;
    const char *kinds = e.body.data();
    const char *p = kinds + kindBytes;
    for (std::size_t i = 0; i < out.cells.size(); ++i) {
        cell &c = out.cells[i];
        c.what = static_cast<cell::kind>(getKind(kinds, i));
        switch (c.what) {
            case cell::kind::null:
                break;
            case cell::kind::integer: {
                std::uint64_t z = getVarint(p);
                // ~(z & 1) + 1 is 0 or all ones, undoing the zig-zag: 3 gives 1 ^ ~0, which is -2.
                c.integer = static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
                break;
            }
            case cell::kind::real:
                c.real = getDouble(p);
                break;
            case cell::kind::text: {
                auto size = static_cast<std::size_t>(getVarint(p));
                c.text.assign(p, size);
                p += size;
                break;
            }
        }
    }
    std::size_t i = out.cells.size();
    for (auto *age : {&out.shipAge, &out.vehicleAge}) {
        // Only the real kind reads an age back; the zero bits an absent age left clear it.
        if (getKind(kinds, i++) == static_cast<unsigned>(cell::kind::real)) {
            *age = getDouble(p);
        } else {
            age->reset();
        }
    }
}

std::size_t heldRows::physical(std::size_t offset) const {
    return (head_ + offset) % ring_.size();
}

// An entry whose header would not fit before the end, or that meets the pad mark, starts at
// position 0 instead.
heldRows::entry heldRows::at(std::size_t offset) const {
    std::size_t p = physical(offset);
    std::uint32_t length;
    if (ring_.size() - p < headerBytes) {
        p = 0;
    } else {
        std::memcpy(&length, &ring_[p], 4);
        if (length == padMark) p = 0;
    }
    std::memcpy(&length, &ring_[p], 4);
    entry e;
    e.missed = (length & missedBit) != 0;
    std::memcpy(&e.us, &ring_[p + 4], 8);
    e.body = std::string_view(&ring_[p + headerBytes], length & ~missedBit);
    return e;
}

// The offset just past the entry, counting any pad skipped before it, so it stays in step with
// used_.
std::size_t heldRows::next(std::size_t offset) const {
    std::size_t p = physical(offset);
    std::size_t skipped = 0;
    std::uint32_t length;
    if (ring_.size() - p < headerBytes) {
        skipped = ring_.size() - p;
        p = 0;
    } else {
        std::memcpy(&length, &ring_[p], 4);
        if (length == padMark) {
            skipped = ring_.size() - p;
            p = 0;
        }
    }
    std::memcpy(&length, &ring_[p], 4);
    return offset + skipped + headerBytes + (length & ~missedBit);
}

// Each pop moves head_ past one entry and any pad before it and takes those bytes from used_.
void heldRows::popOldest(std::size_t count) {
    for (; count > 0 && count_ > 0; --count) {
        std::size_t n = next(0);
        head_ = physical(n);
        used_ -= n;
        --count_;
    }
    if (count_ == 0) {
        head_ = 0;
        used_ = 0;
        // After a long outage the ring may be large: give it back once it is empty.
        if (ring_.size() > 16 * firstRing) {
            ring_.clear();
            ring_.shrink_to_fit();
        }
    }
}

// Drops entries received in [fromUs, toUs) and packs the rest from position 0, without pads, into
// a ring of the same size, which they always fit.
void heldRows::removeBetween(std::int64_t fromUs, std::int64_t toUs) {
    std::vector<char> kept(ring_.size());
    std::size_t to = 0, left = 0;
    for (std::size_t offset = 0, i = 0; i < count_; ++i, offset = next(offset)) {
        entry e = at(offset);
        if (e.us >= fromUs && e.us < toUs) continue;
        std::uint32_t length =
            static_cast<std::uint32_t>(e.body.size()) | (e.missed ? missedBit : 0);
        std::memcpy(&kept[to], &length, 4);
        std::memcpy(&kept[to + 4], &e.us, 8);
        std::memcpy(&kept[to + headerBytes], e.body.data(), e.body.size());
        to += headerBytes + e.body.size();
        ++left;
    }
    ring_ = std::move(kept);
    head_ = 0;
    used_ = to;
    count_ = left;
    // The empty case of popOldest resets the positions and frees a large ring.
    if (count_ == 0) popOldest(0);
}

// The new size is at least double and at least what is held plus need plus a header, and entries
// are copied in order to the start, so push then finds room at the tail.
void heldRows::grow(std::size_t need) {
    std::size_t size = std::max({firstRing, ring_.size() * 2, used_ + need + headerBytes});
    std::vector<char> bigger(size);
    std::size_t to = 0;
    for (std::size_t offset = 0, i = 0; i < count_; ++i, offset = next(offset)) {
        entry e = at(offset);
        std::uint32_t length =
            static_cast<std::uint32_t>(e.body.size()) | (e.missed ? missedBit : 0);
        std::memcpy(&bigger[to], &length, 4);
        std::memcpy(&bigger[to + 4], &e.us, 8);
        std::memcpy(&bigger[to + headerBytes], e.body.data(), e.body.size());
        to += headerBytes + e.body.size();
    }
    ring_ = std::move(bigger);
    head_ = 0;
    used_ = to;
}

// Returns how many entries were dropped to make room: 0 or 1.
std::size_t heldRows::push(bool missed, std::int64_t us, std::string_view body) {
    std::size_t dropped = 0;
    if (count_ >= maxEntries_ && count_ > 0) {
        popOldest();
        ++dropped;
    }
    std::size_t need = headerBytes + body.size();
    for (;;) {
        std::size_t size = ring_.size();
        // Enough free bytes in total is needed but not sufficient: they may be split between the
        // end and the start.
        if (size > 0 && used_ + need <= size) {
            std::size_t tail = physical(used_);
            std::size_t pad = 0;
            if (count_ == 0) {
                head_ = tail = 0;
            } else if (tail >= head_ && size - tail < need) {
                pad = size - tail;  // to the end, then from the start
            }
            // Example: size 100, head_ 40, used_ 50, so tail 90 and need 20: pad is 10, the entry
            // goes at 0 since 20 <= 40, and used_ grows by 30.
            bool fits =
                tail >= head_ || count_ == 0 ? (pad == 0 || need <= head_) : tail + need <= head_;
            if (fits) {
                // With fewer than a header's bytes left no mark is written; at and next wrap on
                // the shortfall alone.
                if (pad >= headerBytes) std::memcpy(&ring_[tail], &padMark, 4);
                std::size_t at = pad > 0 ? 0 : tail;
                std::uint32_t length =
                    static_cast<std::uint32_t>(body.size()) | (missed ? missedBit : 0);
                std::memcpy(&ring_[at], &length, 4);
                std::memcpy(&ring_[at + 4], &us, 8);
                std::memcpy(&ring_[at + headerBytes], body.data(), body.size());
                used_ += pad + need;
                ++count_;
                return dropped;
            }
        }
        // After grow the entry fits at the tail, so the loop ends on its next pass.
        grow(need);
    }
}

}  // namespace navlog
