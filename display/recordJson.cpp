/*
 * Turns the display's state into the JSON texts the page reads, using nlohmann's ordered_json so
 * keys keep the order they were inserted in. Records and samples are built as JSON values;
 * /api/latest and /api/history are instead assembled as text around pieces built earlier, so the
 * stored record text and the shared sample text are spliced in without being parsed or dumped
 * again. Every text goes through dumpJson.
 */
#include "recordJson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

namespace display {

using json = nlohmann::ordered_json;

namespace {

using navproto::fieldValue;
using navproto::valueKind;

json optionalNumber(const std::optional<double> &value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

// Integers as integers, so a time reads 1709626026 and not 1709626026.0.
json numberToJson(const fieldValue &field) {
    if (!std::isfinite(field.number)) return nullptr;
    // Only text without a decimal point is tried as an integer, and only if it parses whole:
    // "1709626026" gives an integer, while "1e5" stops at 'e' and "99999999999999999999" overflows
    // int64, so both fall back to the double.
    if (field.text.find('.') == std::string_view::npos) {
        std::int64_t whole = 0;
        const char *end = field.text.data() + field.text.size();
        auto [stop, ec] = std::from_chars(field.text.data(), end, whole);
        if (ec == std::errc{} && stop == end) return whole;
    }
    return field.number;
}

json fieldToJson(const fieldValue &field) {
    switch (field.kind) {
        case valueKind::number:
            return numberToJson(field);
        case valueKind::text:
            return std::string(field.text);
        case valueKind::missing:
        case valueKind::nonFinite:
            return nullptr;
    }
    // Reached only for a kind value outside the enumerators.
    return nullptr;
}

const char *outcomeName(pollOutcome outcome) {
    switch (outcome) {
        case pollOutcome::none:
            return "none";
        case pollOutcome::answered:
            return "answered";
        case pollOutcome::silent:
            return "silent";
        case pollOutcome::malformed:
            return "malformed";
    }
    return "none";
}

}  // namespace

json recordToJson(const std::array<std::string, navproto::channelCount> &names,
                  const navproto::statusRecord &record) {
    json out = json::object();
    for (std::size_t i = 0; i < names.size(); ++i) out[names[i]] = fieldToJson(record.fields[i]);
    navproto::dataAges ages = navproto::computeAges(record);
    // Ages that computeAges could not give, or that are not finite, become null.
    out[std::string(navproto::shipAgeName)] = optionalNumber(ages.ship);
    out[std::string(navproto::vehicleAgeName)] = optionalNumber(ages.vehicle);
    return out;
}

json sampleToJson(const historySample &sample) {
    json item = {{"seq", sample.seq}};
    for (std::size_t i = 0; i < historyChannels.size(); ++i) {
        item[std::string(historyChannels[i])] = optionalNumber(sample.values[i]);
    }
    return item;
}

latestParts latestJson(const displayState &state, const std::string &server, double now) {
    const lastPoll &poll = state.poll();
    json about = {{"outcome", outcomeName(poll.outcome)},
                  {"problem", poll.problem},
                  {"age", poll.outcome == pollOutcome::none ? json(nullptr) : json(now - poll.at)}};
    const auto &answer = state.answer();
    latestParts parts;
    // The head ends at the "record" key, so the cached record bytes go straight after it; with no
    // answer the head itself gets null and the record stays empty, as in
    // {"server":…,"record":null,"recordAge":null}.
    parts.head =
        R"({"server":)" + dumpJson(server) + R"(,"poll":)" + dumpJson(about) + R"(,"record":)";
    if (answer) parts.record = answer->json;
    parts.tail = R"(,"recordAge":)" +
                 (answer ? dumpJson(now - answer->receivedAt) : std::string("null")) + "}";
    if (!answer) parts.head += "null";
    return parts;
}

std::string latestText(const displayState &state, const std::string &server, double now) {
    latestParts parts = latestJson(state, server, now);
    // A null record pointer adds nothing, as the head then already ends in null.
    return parts.head + (parts.record ? parts.record->bytes : std::string()) + parts.tail;
}

std::string historyHead(const historyText &history) {
    return R"({"newest":)" + std::to_string(history.newest) + R"(,"capacity":)" +
           std::to_string(history.capacity) + R"(,"samples":[)";
}

json configToJson(const displayOptions &options, const std::string &server) {
    return {{"server", server},
            {"interval", options.intervalSeconds},
            {"historySeconds", options.historySeconds},
            {"amberAfter", options.amberAfter},
            {"redAfter", options.redAfter}};
}

std::string dumpJson(const json &value) {
    // Compact output (indent -1), non-ASCII kept as UTF-8 rather than escaped, and invalid UTF-8
    // replaced with U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace display
