/*
 * Counts each judged line under its verdict and prints the totals as one status line. `count` also
 * keeps a tally per address in a fixed table, but only for sentences that passed or were filtered:
 * every other verdict returns before the table is touched. `countBefore` sorts out the bytes a
 * line held before its last sentence. `print` reads the same counters and the time of the last
 * pass.
 */
#include "bridge/sourceStats.h"

#include <algorithm>
#include <cstring>

namespace bridge {

sourceStats::addressCount *sourceStats::entryFor(std::string_view address) {
    // Addresses are cut to seven characters, so two longer ones that share their first seven share
    // one entry. The search runs linearly over at most maxAddresses entries.
    std::size_t length = std::min(address.size(), std::size_t{7});
    address = address.substr(0, length);
    for (std::size_t i = 0; i < addressCount_; ++i) {
        addressCount &a = addresses_[i];
        if (std::string_view(a.address.data(), a.length) == address) return &a;
    }
    // A full table still finds addresses already in it; a new address gets nullptr, and `count`
    // then adds it to otherAddresses_.
    if (addressCount_ == maxAddresses) return nullptr;
    addressCount &a = addresses_[addressCount_++];
    std::memcpy(a.address.data(), address.data(), length);
    a.length = length;
    return &a;
}

void sourceStats::count(const sentenceCheck::result &r, steadyClock::time_point now) {
    // Passed and filtered sentences break out to the per-address tally below; every other verdict
    // returns at once.
    switch (r.what) {
        case verdict::passed:
            ++passed_;
            lastPassed_ = now;
            break;
        case verdict::badChecksum:
        case verdict::noChecksum:
            ++badChecksum_;
            return;
        case verdict::cut:
            ++cut_;
            return;
        case verdict::notNmea:
            ++notNmea_;
            return;
        case verdict::malformed:
            ++malformed_;
            return;
        case verdict::filtered:
            ++filtered_;
            break;
    }
    addressCount *a = entryFor(r.address);
    if (a == nullptr) {
        ++otherAddresses_;
    } else if (r.what == verdict::passed) {
        ++a->passed;
    } else {
        ++a->filtered;
    }
}

void sourceStats::countBefore(std::string_view before) {
    if (before.empty()) return;
    // "$GPGGA,12" counts as cut, "xx" as not NMEA.
    if (before[0] == '$' || before[0] == '!') {
        ++cut_;
    } else {
        ++notNmea_;
    }
}

void sourceStats::print(std::FILE *out, steadyClock::time_point now) const {
    std::fprintf(
        out,
        "passed %lld, checksum %lld, not NMEA %lld, too long %lld, cut %lld, filtered %lld, "
        "malformed %lld",
        passed_, badChecksum_, notNmea_, tooLong_, cut_, filtered_, malformed_);
    // The first address follows the totals after "; ", and the rest after ", ".
    const char *separator = "; ";
    for (std::size_t i = 0; i < addressCount_; ++i) {
        const addressCount &a = addresses_[i];
        int len = static_cast<int>(a.length);
        if (a.passed > 0) {
            std::fprintf(out, "%s%.*s %lld", separator, len, a.address.data(), a.passed);
            separator = ", ";
        }
        if (a.filtered > 0) {
            std::fprintf(out, "%s%.*s %lld filtered", separator, len, a.address.data(), a.filtered);
            separator = ", ";
        }
    }
    if (otherAddresses_ > 0) std::fprintf(out, "%sothers %lld", separator, otherAddresses_);
    // Until a sentence passes, lastPassed_ still holds its default, so no age is printed.
    if (passed_ == 0) {
        std::fputs("; nothing passed yet\n", out);
    } else {
        std::fprintf(out, "; last passed %.1f s ago\n",
                     std::chrono::duration<double>(now - lastPassed_).count());
    }
}

}  // namespace bridge
