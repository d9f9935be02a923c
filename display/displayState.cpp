#include "displayState.h"

#include <cmath>
#include <utility>

#include "recordJson.h"

namespace display {

namespace {

using navproto::fieldValue;
using navproto::valueKind;

std::optional<double> finiteNumber(const fieldValue &field) {
    if (field.kind != valueKind::number || !std::isfinite(field.number)) return std::nullopt;
    return field.number;
}

}  // namespace

std::size_t channelPosition(std::string_view name) {
    const auto &known = navproto::knownChannels();
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (known[i] == name) return i;
    }
    return known.size();
}

sampleValues sampleOf(const navproto::statusRecord &record) {
    static const auto positions = [] {
        std::array<std::size_t, historyChannels.size()> at{};
        for (std::size_t i = 0; i < at.size(); ++i) at[i] = channelPosition(historyChannels[i]);
        return at;
    }();
    sampleValues values{};
    for (std::size_t i = 0; i < positions.size(); ++i) {
        values[i] = finiteNumber(record.fields[positions[i]]);
    }
    return values;
}

displayState::displayState(std::size_t historyCapacity) : capacity_(historyCapacity) {
    const auto &known = navproto::knownChannels();
    for (std::size_t i = 0; i < known.size(); ++i) names_[i] = known[i];
}

void displayState::takeHeader(const navproto::channelHeader &header) {
    names_ = header.names;
    hasHeader_ = true;
}

void displayState::takeAnswer(const navproto::statusRecord &record, double at) {
    answer_ = answeredPoll{
        std::make_shared<const sharedText>(dumpJson(recordToJson(names_, record))), at};
    poll_ = {pollOutcome::answered, {}, at};
    addSample(sampleOf(record));
}

void displayState::takeFailure(pollOutcome outcome, std::string problem, double at) {
    poll_ = {outcome, std::move(problem), at};
}

void displayState::addSample(const sampleValues &values) {
    if (capacity_ == 0) return;
    historySample sample{++seq_, values};
    std::string text = dumpJson(sampleToJson(sample));
    if (history_.size() < capacity_) {
        history_.push_back({sample, std::make_shared<sharedText>(std::move(text))});
        return;
    }
    keptSample &slot = history_[oldest_];
    oldest_ = (oldest_ + 1) % history_.size();
    slot.sample = sample;
    if (slot.json.use_count() == 1) {
        // A copy into the slot's own buffer, which a move would give away.
        slot.json->bytes.assign(text);
    } else {
        slot.json = std::make_shared<sharedText>(std::move(text));
    }
}

historySlice displayState::samplesAfter(std::uint64_t seq) const {
    historySlice slice;
    std::size_t count = history_.size();
    slice.newest = count == 0 ? 0 : kept(count - 1).sample.seq;
    std::size_t first = count;
    while (first > 0 && kept(first - 1).sample.seq > seq) --first;
    for (std::size_t i = first; i < count; ++i) slice.samples.push_back(kept(i).sample);
    return slice;
}

namespace {

// Up to this many samples are sent from their own texts; more, from the joined one.
constexpr std::uint64_t fewSamples = 32;

}  // namespace

// A page asks for the one or two samples that are new, and gets them from their own texts; a
// page that loads asks for them all, and gets the joined text, which is joined again only when a
// sample has come since, so any number of readers cost the joining of it once.
historyText displayState::historyAfter(std::uint64_t seq) const {
    historyText out{{}, seq_, capacity_};
    if (history_.empty()) return out;
    // The seqs kept run on without a gap, so the first newer one is found by counting.
    std::uint64_t oldest = kept(0).sample.seq;
    std::uint64_t skip =
        seq < oldest ? 0 : std::min<std::uint64_t>(seq - oldest + 1, history_.size());
    std::uint64_t newer = history_.size() - skip;
    if (newer <= fewSamples) {
        for (std::size_t i = skip; i < history_.size(); ++i) {
            if (!out.pieces.empty()) out.pieces.push_back({nullptr, ","});
            out.pieces.push_back({kept(i).json, kept(i).json->bytes});
        }
        return out;
    }
    if (!joined_ || joinedNewest_ != seq_) {
        std::size_t size = 0;
        for (const keptSample &sample : history_) size += sample.json->bytes.size() + 1;
        std::string text;
        text.reserve(size);
        starts_.clear();
        for (std::size_t i = 0; i < history_.size(); ++i) {
            if (!text.empty()) text += ',';
            starts_.push_back(text.size());
            text += kept(i).json->bytes;
        }
        joined_ = std::make_shared<const sharedText>(std::move(text));
        joinedNewest_ = seq_;
    }
    out.pieces.push_back({joined_, std::string_view(joined_->bytes).substr(starts_[skip])});
    return out;
}

}  // namespace display
