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
    if (!holding_) {
        addSample(sampleOf(record));
        return;
    }
    if (capacity_ == 0) return;
    if (held_.size() == capacity_) held_.pop_front();
    held_.push_back(sampleOf(record));
}

void displayState::releasePolledSamples() {
    holding_ = false;
    for (const sampleValues &values : held_) addSample(values);
    held_ = {};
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
    } else {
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
    // A block whose last sample has left the history goes; its bytes wait for the next.
    std::uint64_t oldestKept = kept(0).sample.seq;
    while (!blocks_.empty() && blocks_.front().firstSeq + samplesPerBlock <= oldestKept) {
        if (blocks_.front().text.use_count() == 1) spare_ = std::move(blocks_.front().text);
        blocks_.pop_front();
    }
    if (seq_ % samplesPerBlock == 0 && history_.size() >= samplesPerBlock) joinBlock();
}

// The last samplesPerBlock samples, all kept, joined into a block of their own.
void displayState::joinBlock() {
    block joined;
    joined.firstSeq = seq_ - samplesPerBlock + 1;
    joined.starts.reserve(samplesPerBlock);
    std::size_t size = 0;
    std::size_t first = history_.size() - samplesPerBlock;
    for (std::size_t i = first; i < history_.size(); ++i) size += kept(i).json->bytes.size() + 1;
    joined.text = spare_ ? std::move(spare_) : std::make_shared<sharedText>(std::string());
    std::string &text = joined.text->bytes;
    text.clear();
    // With room to spare, so that the spare's bytes serve the next block too as the numbers'
    // lengths change over the hours, rather than a slightly larger one being made each time.
    if (text.capacity() < size) text.reserve(size + size / 8);
    for (std::size_t i = first; i < history_.size(); ++i) {
        if (!text.empty()) text += ',';
        joined.starts.push_back(static_cast<std::uint32_t>(text.size()));
        text += kept(i).json->bytes;
    }
    blocks_.push_back(std::move(joined));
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
// page that loads asks for them all, and gets the joined blocks and the samples after the last,
// so any number of readers share the same bytes and a new sample joins nothing.
historyText displayState::historyAfter(std::uint64_t seq) const {
    historyText out{{}, seq_, capacity_};
    if (history_.empty()) return out;
    // The seqs kept run on without a gap, so the first newer one is found by counting.
    std::uint64_t oldest = kept(0).sample.seq;
    std::uint64_t skip =
        seq < oldest ? 0 : std::min<std::uint64_t>(seq - oldest + 1, history_.size());
    std::uint64_t newer = history_.size() - skip;
    std::size_t i = skip;
    auto comma = [&out] {
        if (!out.pieces.empty()) out.pieces.push_back({nullptr, ","});
    };
    if (newer > fewSamples) {
        for (const block &b : blocks_) {
            std::uint64_t next = oldest + i;
            if (b.firstSeq + samplesPerBlock <= next) continue;
            if (b.firstSeq > next) break;
            comma();
            out.pieces.push_back(
                {b.text, std::string_view(b.text->bytes).substr(b.starts[next - b.firstSeq])});
            i += b.firstSeq + samplesPerBlock - next;
        }
    }
    for (; i < history_.size(); ++i) {
        comma();
        out.pieces.push_back({kept(i).json, kept(i).json->bytes});
    }
    return out;
}

}  // namespace display
