// Our own line protocol: tag, colon, payload, line feed. A receiver logs in
// with "rlogin" and joins once; a sender logs in with "slogin", joins, and
// publishes with "sendall". Stateless; thread safe.
#pragma once

#include "bench_protocol.h"

class ChatProtocol : public BenchProtocol {
  public:
    const char* name() const override { return "chat"; }
    long parse(const char* data, std::size_t n, Frame* frame) const override;
    std::vector<HandshakeStep> handshake(Role role, const std::string& user,
                                         const std::string& room) const override;
    std::string publish_request(const std::string& room, std::string_view text) const override;
    std::string publish_reply(int receivers) const override;
    bool delivery(const Frame& frame, std::string_view room, std::string_view* sender,
                  std::string_view* text) const override;
};
