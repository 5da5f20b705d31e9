// Redis's RESP with pub/sub: a receiver names itself with CLIENT SETNAME and
// subscribes to the channel that plays the room; a sender names itself and
// publishes with PUBLISH, whose integer reply counts the subscribers reached.
// Only the frames those commands produce are decoded: simple strings, errors,
// integers, bulk strings and flat arrays of them. Stateless; thread safe.
#pragma once

#include "bench_protocol.h"

class RespProtocol : public BenchProtocol {
  public:
    const char* name() const override { return "redis"; }
    long parse(const char* data, std::size_t n, Frame* frame) const override;
    std::vector<HandshakeStep> handshake(Role role, const std::string& user,
                                         const std::string& room) const override;
    std::string publish_request(const std::string& room, std::string_view text) const override;
    std::string publish_reply(int receivers) const override;
    bool delivery(const Frame& frame, std::string_view room, std::string_view* sender,
                  std::string_view* text) const override;
};
