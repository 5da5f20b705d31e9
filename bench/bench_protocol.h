// What the load generator needs to know about a server's wire protocol: the
// requests of each handshake step and of a published message, the replies
// that prove each one done, and how to find the text inside a delivery.
// Implementations are stateless and may be shared by every worker thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One complete unit of server output. Its views point into the reader's
// buffer and are valid only until that buffer is next changed.
struct Frame {
    enum Kind { LINE, SIMPLE, ERROR, INTEGER, BULK, ARRAY };
    static constexpr int MAX_ITEMS = 4;

    Kind kind = LINE;
    std::string_view text;  // line, simple string, error, integer digits, bulk
    std::string_view items[MAX_ITEMS];
    int item_count = 0;  // for ARRAY

    // A short canonical form, compared against a step's expected reply and
    // printed in diagnostics.
    std::string render() const;

    // Same as render() == rendered, without building a string unless the
    // frame is an array: replies are checked once per published message.
    bool is(const std::string& rendered) const;
};

// The two kinds of client connection a workload opens.
enum class Role { RECEIVER, SENDER };

// One request of a handshake and the reply that must answer it, in the form
// Frame::render gives.
struct HandshakeStep {
    std::string request;
    std::string expected_reply;
};

class BenchProtocol {
  public:
    virtual ~BenchProtocol() = default;

    virtual const char* name() const = 0;

    // Decodes the first frame of the n bytes at data. Returns the bytes it
    // used, 0 when they hold no complete frame yet, -1 when they cannot be
    // this protocol.
    virtual long parse(const char* data, std::size_t n, Frame* frame) const = 0;

    // The steps that take a new connection from connected to ready: a
    // receiver then gets deliveries, a sender may publish.
    virtual std::vector<HandshakeStep> handshake(Role role, const std::string& user,
                                                 const std::string& room) const = 0;

    // The request that publishes text to room, and the reply that must answer
    // it when the room holds receivers receivers.
    virtual std::string publish_request(const std::string& room, std::string_view text) const = 0;
    virtual std::string publish_reply(int receivers) const = 0;

    // True when frame is a delivery in room; then *text is the published text
    // and *sender the name of its sender, or empty where the protocol does not
    // carry one.
    virtual bool delivery(const Frame& frame, std::string_view room, std::string_view* sender,
                          std::string_view* text) const = 0;
};
