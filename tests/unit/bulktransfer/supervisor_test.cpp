/*
 * Feeds events by hand to a DMASupervisor and reads back its busy state, byte count and failure
 * flag. A completion event ends the transfer and supplies the count, while an error event only
 * sets the failure flag. The fixture is built anew for each test, so each one starts with a
 * supervisor that is already busy.
 */
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <chrono>

#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/transfers/DMASupervisor.h"

namespace {

using Nyx::DMASupervisor;
namespace Ev = Nyx::MessageEvent;

class Supervisor : public ::testing::Test {
  protected:
    void SetUp() override { boost::log::core::get()->set_logging_enabled(false); }
    DMASupervisor sup;
};

TEST_F(Supervisor, CompletionEndsWithItsByteCount) {
    EXPECT_TRUE(sup.IsBusy());
    sup.EventAction(nullptr, Ev::TransferComplete, 4096);
    EXPECT_FALSE(sup.IsBusy());
    EXPECT_EQ(sup.GetBytesTransferred(), 4096);
    EXPECT_FALSE(sup.Failed());
}

TEST_F(Supervisor, FailureIsRememberedUntilTheCountEndsTheTransfer) {
    sup.EventAction(nullptr, Ev::TransferError, -1);
    EXPECT_TRUE(sup.IsBusy());
    EXPECT_TRUE(sup.Failed());
    sup.EventAction(nullptr, Ev::TransferComplete, 512);
    EXPECT_FALSE(sup.IsBusy());
    EXPECT_TRUE(sup.Failed());
    EXPECT_EQ(sup.GetBytesTransferred(), 512);
}

TEST_F(Supervisor, OtherEventsChangeNothing) {
    // The 77 would show up as the byte count if one of these events were taken for a completion.
    for (int e : {0, 3, 10, int{Ev::TransferBusy}, int{Ev::TransferUnsupported}})
        sup.EventAction(nullptr, e, 77);
    EXPECT_TRUE(sup.IsBusy());
    EXPECT_EQ(sup.GetBytesTransferred(), 0);
    EXPECT_FALSE(sup.Failed());
}

TEST_F(Supervisor, ResetMakesItReadyForTheNextTransfer) {
    sup.EventAction(nullptr, Ev::TransferError, -1);
    sup.EventAction(nullptr, Ev::TransferComplete, 64);
    sup.Reset();
    EXPECT_TRUE(sup.IsBusy());
    EXPECT_EQ(sup.GetBytesTransferred(), 0);
    EXPECT_FALSE(sup.Failed());
}

TEST_F(Supervisor, RefusedTransferEndsAtOnceWithNothingMoved) {
    sup.Refused();
    EXPECT_FALSE(sup.IsBusy());
    EXPECT_EQ(sup.GetBytesTransferred(), 0);
    EXPECT_TRUE(sup.Failed());
    // An ended transfer reports true even with no connection and no time to wait, unlike the still
    // busy one in the next test.
    EXPECT_TRUE(sup.Wait(nullptr, std::chrono::milliseconds(0)));
}

TEST_F(Supervisor, WaitWithoutConnectionGivesUp) {
    EXPECT_FALSE(sup.Wait(nullptr, std::chrono::seconds(60)));
}

}  // namespace
