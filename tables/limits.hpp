// Every cap, mark, timeout and interval bound of the plugin, each with its reason, written once:
// the parts take their values from here, and docs/reliability.md's table of limits is checked
// against these lines (tests/docs/check_docs.sh). One constant a line; its value in digits, a
// product of digits, or a share of a constant above it, so that the script can read it.
//
// Plain data, depending on nothing: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace limits {

// ---- Touch Portal's socket (host/) -----------------------------------------------------------

// A received line longer than this (without its newline) ends the connection: nothing Touch
// Portal sends comes near it, and the plugin must not buffer a stream without newlines for ever.
inline constexpr std::size_t TP_MAX_LINE_BYTES = 4 * 1024 * 1024;
// One read of the socket; its lines are handled before the next read begins, so that a flood
// waits in TCP.
inline constexpr std::size_t TP_READ_BYTES = 64 * 1024;
// What the framer may hold while it hands over no lines (after a close, which stops them): one
// read; reading on past it would only grow the buffer.
inline constexpr std::size_t TP_MAX_HELD_BYTES = TP_READ_BYTES;
// After a large line the framer's buffer gives its memory back down to this.
inline constexpr std::size_t TP_KEPT_BUFFER_BYTES = 256 * 1024;
// Bytes waiting to reach a Touch Portal that stopped reading: the plugin must not grow without
// bound for it.
inline constexpr std::size_t TP_MAX_PENDING_BYTES = 8 * 1024 * 1024;
// Touch Portal is on the same computer: a connect that takes longer than this will not succeed.
inline constexpr auto TP_CONNECT_TIMEOUT = std::chrono::seconds(10);
// Reads of what Touch Portal sent last, taken before the close so that the socket does not end
// with a reset; bounded (with one read as scratch, 1 MiB) so that a peer still sending cannot
// hold the close.
inline constexpr int TP_DRAIN_READS_AT_CLOSE = 16;

// ---- QuellBox's WebSocket (net/) -------------------------------------------------------------

// One connection attempt, TCP connect plus handshake: QuellBox is on the same computer, and one
// that accepts and never answers must not hold the link.
inline constexpr auto QB_ATTEMPT_TIMEOUT = std::chrono::seconds(5);
// A larger inbound message ends the connection: QuellBox's status and lists are a few KiB.
inline constexpr std::size_t QB_MAX_MESSAGE_BYTES = 1024 * 1024;
// Outbound bytes waiting for a QuellBox that stopped reading; a send past it fails.
inline constexpr std::size_t QB_MAX_QUEUED_BYTES = 1024 * 1024;
// A read buffer that grew past this for one large message is given back afterwards.
inline constexpr std::size_t QB_KEPT_READ_BUFFER_BYTES = 64 * 1024;

// ---- Both readers (text/) --------------------------------------------------------------------

// How deep both JSON readers let text nest: nothing Touch Portal or QuellBox sends nests more
// than a few levels, and code that copies or prints a parsed value recurses once per level.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// ---- The plugin's intervals (plugin/) --------------------------------------------------------

// Longest wait between two connection attempts that the setting may ask for; a longer one is
// taken as this, with a warning.
inline constexpr auto MAX_RECONNECTION_INTERVAL = std::chrono::seconds(24 * 60 * 60);
// Push-to-talk holds the microphone open at least this long as QuellBox sees it, however short
// the tap.
inline constexpr auto PTT_PACING = std::chrono::seconds(1);
// How long the plugin is paired without reaching QuellBox before it shows a notification.
inline constexpr auto UNREACHABLE_NOTICE_AFTER = std::chrono::seconds(60);

// ---- The ending --------------------------------------------------------------------------------

// Touch Portal kills a plugin about half a second after closePlugin: the whole ending fits in it.
inline constexpr auto SHUTDOWN_BUDGET = std::chrono::milliseconds(500);
// Two phases run at the same time, begun by closePlugin's handler: the flush of what is queued
// for Touch Portal, and the wait for QuellBox's answer to the close frame. A fifth each.
inline constexpr auto TP_FLUSH_DEADLINE = SHUTDOWN_BUDGET / 5;
inline constexpr auto QB_CLOSE_GRACE = SHUTDOWN_BUDGET / 5;
// Then, once the loop has ended, the log writer's last lines: another fifth.
inline constexpr auto LOG_FINISH_BUDGET = SHUTDOWN_BUDGET / 5;
// The rest, at least half, is for what no timer bounds: the handlers before closePlugin, the
// clean-up on the loop, the process's exit, and Touch Portal's "about".
static_assert((TP_FLUSH_DEADLINE > QB_CLOSE_GRACE ? TP_FLUSH_DEADLINE : QB_CLOSE_GRACE) +
                  LOG_FINISH_BUDGET <=
              SHUTDOWN_BUDGET / 2);

// ---- The log (logging/) ----------------------------------------------------------------------

// Lines waiting for the log's writer; past it a line is dropped and counted, so that no handler
// waits on a console or a disk.
inline constexpr std::size_t LOG_QUEUE_BYTES = 256 * 1024;
// A log file's size before it is rotated, and the older files kept: the log stays bounded.
inline constexpr std::uint64_t LOG_FILE_BYTES = 1024 * 1024;
inline constexpr int LOG_KEPT_FILES = 3;
// A value longer than this is cut, with its length said, so that one line (Touch Portal's may be
// 4 MiB) cannot break the log file's bound.
inline constexpr std::size_t LOG_MAX_VALUE_BYTES = 1024;
// How long the writer waits for room in a pipe whose reader kept up until now: a burst of lines
// fills a pipe that is read a little late, and its lines must not be lost for that.
inline constexpr auto LOG_CONSOLE_PATIENCE = std::chrono::milliseconds(20);
// A rotation that failed (logging/log_file.cpp says when) is tried again this much later: the
// writer never sleeps on it, and does not retry at every line.
inline constexpr auto LOG_ROTATION_RETRY = std::chrono::seconds(1);

}  // namespace limits
