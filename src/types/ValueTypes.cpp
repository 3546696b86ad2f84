#include "nyx/types/ValueTypes.h"

#include <stdexcept>

namespace Nyx {
namespace {

bool IsValidChannel(int channel) {
    return (channel >= 1 && channel <= 4) || channel == RFChannel::all;
}

}  // namespace

RFChannel::RFChannel(int channel) {
    *this = channel;
}

RFChannel& RFChannel::operator=(int channel) {
    if (!IsValidChannel(channel)) {
        // A caller that catches the error is left with a usable single channel, never a stale one.
        channel_ = 1;
        throw std::invalid_argument("Invalid RF Channel Number");
    }
    channel_ = channel;
    return *this;
}

RFChannel& RFChannel::operator++() {
    if (channel_ < 4) {
        ++channel_;
    }
    return *this;
}

RFChannel RFChannel::operator++(int) {
    RFChannel before(*this);
    ++*this;
    return before;
}

RFChannel& RFChannel::operator--() {
    if (channel_ > 1 && channel_ <= 4) {
        --channel_;
    }
    return *this;
}

RFChannel RFChannel::operator--(int) {
    RFChannel before(*this);
    --*this;
    return before;
}

}  // namespace Nyx
