#include "held_delivery.h"

#include <memory>
#include <string>

namespace test_support {

SharedMessage holding(std::size_t size) {
    // A payload of size bytes or more alone holds more than size bytes.
    for (std::size_t length = 0; length < size; ++length) {
        auto message = std::make_shared<const Message>("delivery", std::string(length, 'x'));
        if (MessageQueue::footprint(*message) == size) return message;
    }
    return nullptr;
}

}  // namespace test_support
