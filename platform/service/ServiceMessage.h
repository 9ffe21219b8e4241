#pragma once
// One message between a client and its service process: a binary property list and a payload of raw
// bytes (an image, say) that travels after it uncopied. On the socket a message is a 16-byte header
// (the magic "ZHSV", the list's length as 32 bits, the payload's length as 64 bits, little-endian)
// followed by the list and the payload. A reader never trusts the header beyond the limits below.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/plist/Value.h"

namespace zelo::service {

struct Message {
  Value body;
  Data payload;
};

inline constexpr uint32_t kMaxMessageBody = 1u << 20;        // property lists are small
inline constexpr uint64_t kMaxMessagePayload = 1ull << 30;   // a raster far beyond any print

enum class ReadStatus { Ok, Closed, Bad };

// Gives every page of the mapped range [p, p + n) its memory for writing now: a fresh process would
// otherwise take a fault for every page of tens of megabytes while it works. (Two threads at once are
// no faster: the faults of one file's pages queue on each other.) False when a page cannot be had (a
// full file system under a shared mapping, say), which a store into it would have met as a SIGBUS.
// Rounds inwards to whole pages.
bool populateForWriting(void* p, size_t n);
// Asks for 2 MiB pages over the whole 2 MiB blocks of [p, p + n): a buffer of tens of megabytes then
// takes a fault for every 2 MiB instead of every 4 KiB, and is given back as quickly. A hint only.
void adviseHugePages(void* p, size_t n);
// A zero-filled buffer of n bytes, its pages all present, in 2 MiB pages where it is large enough.
Data populatedBuffer(size_t n);

// Writes the whole message (never raising SIGPIPE); false with a reason when the peer is gone (errno
// then EPIPE or ECONNRESET), took nothing for stallSeconds when that is above 0 (ETIMEDOUT), or the
// message cannot be sent (EMSGSIZE, EINVAL).
bool writeMessage(int fd, const Message& m, std::string* why = nullptr, double stallSeconds = 0);
// Reads one message. Closed: the peer closed the socket before a header began; Bad: a broken header,
// a list that does not parse, or the socket closed inside a message. arriving, when given, sees the
// list as soon as it has been read, while the payload is still to come.
ReadStatus readMessage(int fd, Message& m, std::string* why = nullptr,
                       const std::function<void(const Value& body)>& arriving = {});

}  // namespace zelo::service
