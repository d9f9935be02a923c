/*
 * Support for navcast's tests. Status record text comes from one snprintf in the server's field
 * order. External tools run over a temporary file with stdout and stderr captured together.
 * Streams are split at CR LF, and checksums are checked by the shared NMEA checksum code.
 */
#include "castTestKit.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/nmeaChecksum.h"

namespace castTest {

// The HDOP and the calendar fields are fixed text and do not follow v.now. The vehicle time is a
// whole number with ".000000" appended, as the server's %f would print it.
std::string recordText(const recordValues &v) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "%lld,%lld,NO_ITEM,NO_ITEM,%.6f,%.6f,%d,%.6f,0.900000,%lld,%.6f,NO_ITEM,NO_ITEM,"
                  "NO_ITEM,%lld.000000,%.6f,%.6f,%.6f,NO_ITEM,NO_ITEM,NO_ITEM,NO_ITEM,2025,346,"
                  "Sat Dec 13 04:26:40 2025,+0",
                  v.now, v.shipTime, v.shipLat, v.shipLon, v.quality, v.speed, v.shipTime,
                  v.heading, v.vehicleTime, v.vehicleLat, v.vehicleLon, v.depth);
    return text;
}

std::string runWithInput(const std::string &command, const std::string &input) {
    // mkstemp fills in the X's. When it fails, the result is empty, the same as a command that
    // prints nothing.
    char path[] = "/tmp/castTestXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) input.size();
    close(fd);
    // The input comes by redirection from the file, and stderr is merged so that a tool's errors
    // show in the returned text.
    std::string full = command + " < " + path + " 2>&1";
    std::string out;
    if (FILE *p = popen(full.c_str(), "r")) {
        std::array<char, 4096> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        pclose(p);
    }
    unlink(path);
    return out;
}

// A trailing piece with no CR LF after it is dropped. An empty line between two CR LF pairs is
// kept as an empty string.
std::vector<std::string> sentenceLines(const std::string &stream) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < stream.size()) {
        std::size_t end = stream.find("\r\n", start);
        if (end == std::string::npos) break;
        lines.push_back(stream.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

bool checksumHolds(const std::string &line) {
    return nmea::checksumValid(line);
}

}  // namespace castTest
