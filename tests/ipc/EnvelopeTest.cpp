// The envelope's generated operations beyond single parses and writes, which the vector table
// covers: merging, copying, swapping, clearing and switching the member, as the framing and
// dispatch code relies on them. Envelopes are never built on arenas here.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ipc/IpcTestSupport.h"
#include "ipc/Message.pb.h"
#include "support/Protoc.h"

namespace {

Kelda::Message envelopeFromHex(const std::string& hex) {
    Kelda::Message envelope;
    EXPECT_TRUE(envelope.ParseFromString(ipc_test::fromHex(hex))) << hex;
    return envelope;
}

std::string hexOf(const Kelda::Message& envelope) {
    return ipc_test::toHex(envelope.SerializeAsString());
}

TEST(IpcEnvelope, ParsingClearsWhatTheEnvelopeHeld) {
    // token 7, a close notification and an unknown field 2006
    Kelda::Message envelope = envelopeFromHex("08 07 a2 1f 02 08 05 b2 7d 00");
    ASSERT_TRUE(envelope.ParseFromString(ipc_test::fromHex("10 01")));
    EXPECT_EQ(envelope.token(), 0U);
    EXPECT_TRUE(envelope.has_fd());
    EXPECT_EQ(envelope.message_oneof_case(), Kelda::Message::MESSAGE_ONEOF_NOT_SET);
    EXPECT_EQ(hexOf(envelope), "10 01");
}

TEST(IpcEnvelope, SizeCountsTokenFlagAndMember) {
    Kelda::Message envelope;
    envelope.set_token(1);
    envelope.set_has_fd(true);
    envelope.mutable_close_notification();
    EXPECT_EQ(envelope.ByteSizeLong(), 7U);
    EXPECT_EQ(envelope.GetCachedSize(), 7);
    EXPECT_EQ(hexOf(envelope), "08 01 10 01 a2 1f 00");
}

struct SharedTypeCase {
    const char* bytes;
    Kelda::Message::MessageOneofCase number;
    Kelda::Message::MessageOneofCase twin;  // the other member of the same type
};

// Twelve types ride under two numbers each: the case, never the type, decides the number
// written back, through every way of copying an envelope.
const SharedTypeCase kSharedTypeCases[] = {
    {"82 bc 01 02 10 07", Kelda::Message::kCfgRegisterCallbackRequest,
     Kelda::Message::kCfgScreenValuesGet},
    {"c2 98 0d 00", Kelda::Message::kVapmdRunVaScanRequest, Kelda::Message::kRunVaScanRequest},
    {"fa 98 0d 02 08 01", Kelda::Message::kVapmdApplyPatchResponse,
     Kelda::Message::kApplyPatchResponse},
};

TEST(IpcEnvelope, AMemberOfASharedTypeKeepsItsNumberThroughCopies) {
    for (const auto& shared : kSharedTypeCases) {
        SCOPED_TRACE(shared.bytes);
        const Kelda::Message received = envelopeFromHex(shared.bytes);
        ASSERT_EQ(received.message_oneof_case(), shared.number);

        Kelda::Message copied(received);
        Kelda::Message assigned;
        assigned.CopyFrom(received);
        Kelda::Message merged;
        const auto* twinField = Kelda::Message::descriptor()->FindFieldByNumber(shared.twin);
        ASSERT_NE(twinField, nullptr);
        Kelda::Message::GetReflection()->MutableMessage(&merged, twinField);
        merged.MergeFrom(received);
        Kelda::Message moved(std::move(copied));
        for (const auto* envelope : {&assigned, &merged, &moved}) {
            EXPECT_EQ(envelope->message_oneof_case(), shared.number);
            EXPECT_EQ(hexOf(*envelope), shared.bytes);
        }
    }
    const Kelda::Message registration = envelopeFromHex("82 bc 01 02 10 07");
    EXPECT_EQ(registration.cfg_register_callback_request().cookie(), 7U);
    EXPECT_FALSE(registration.has_cfg_screen_values_get());
    const Kelda::Message patched = envelopeFromHex("fa 98 0d 02 08 01");
    EXPECT_EQ(patched.vapmd_apply_patch_response().result(), NConnd::ApplyPatchResponse::ERROR);
    EXPECT_FALSE(patched.has_apply_patch_response());
}

struct EnvelopeMergeCase {
    const char* name;
    const char* destination;
    const char* source;
    const char* result;
};

// Token 0 and has_fd false never overwrite; a member of the same case merges, another one
// replaces; unknown fields are appended after the destination's own.
const EnvelopeMergeCase kEnvelopeMergeCases[] = {
    {"zero token keeps the destination's", "08 05", "10 01", "08 05 10 01"},
    {"false has_fd keeps true", "10 01", "08 03", "08 03 10 01"},
    {"non-zero token overwrites", "08 05", "08 06", "08 06"},
    {"same member merges", "a2 1f 02 08 05", "a2 1f 00", "a2 1f 02 08 05"},
    {"same member's fields overwrite", "a2 1f 02 08 05", "a2 1f 02 08 06", "a2 1f 02 08 06"},
    {"other member replaces", "a2 1f 02 08 05", "aa 1f 02 08 01", "aa 1f 02 08 01"},
    {"no member keeps the destination's", "a2 1f 02 08 05", "08 01", "08 01 a2 1f 02 08 05"},
    {"unknown fields are appended", "a0 1f 01", "a0 1f 02", "a0 1f 01 a0 1f 02"},
};

TEST(IpcEnvelope, MergeFollowsTheEnvelopesRules) {
    for (const auto& mergeCase : kEnvelopeMergeCases) {
        SCOPED_TRACE(mergeCase.name);
        Kelda::Message destination = envelopeFromHex(mergeCase.destination);
        destination.MergeFrom(envelopeFromHex(mergeCase.source));
        EXPECT_EQ(hexOf(destination), mergeCase.result);
    }
}

TEST(IpcEnvelope, MergingTwiceLeavesTheUnknownFieldsTwice) {
    const Kelda::Message source = envelopeFromHex("08 02 b2 7d 01 61 a0 1f 05");
    Kelda::Message destination;
    destination.MergeFrom(source);
    destination.MergeFrom(source);
    EXPECT_EQ(hexOf(destination), "08 02 b2 7d 01 61 a0 1f 05 b2 7d 01 61 a0 1f 05");
}

TEST(IpcEnvelope, CopiesAreDeepAndSelfCopyChangesNothing) {
    Kelda::Message source = envelopeFromHex("08 2a 10 01 a2 1f 02 08 05 a0 1f 01 b2 7d 00");
    Kelda::Message copy(source);
    EXPECT_EQ(copy.GetCachedSize(), 0);
    EXPECT_EQ(hexOf(copy), hexOf(source));
    copy.mutable_close_notification()->set_reason(6);
    EXPECT_EQ(source.close_notification().reason(), 5);

    const std::string before = hexOf(source);
    const Kelda::Message& alias = source;
    source.CopyFrom(alias);
    EXPECT_EQ(hexOf(source), before);

    source.CopyFrom(Kelda::Message());
    EXPECT_EQ(source.ByteSizeLong(), 0U);
    EXPECT_EQ(source.token(), 0U);
    EXPECT_FALSE(source.has_fd());
}

TEST(IpcEnvelope, SwapExchangesContentButEachKeepsItsCachedSize) {
    Kelda::Message small = envelopeFromHex("08 01");
    Kelda::Message large = envelopeFromHex("08 02 10 01 a2 1f 03 08 88 27");
    const int smallSize = static_cast<int>(small.ByteSizeLong());
    const int largeSize = static_cast<int>(large.ByteSizeLong());
    small.Swap(&large);
    EXPECT_EQ(small.GetCachedSize(), smallSize);
    EXPECT_EQ(large.GetCachedSize(), largeSize);
    EXPECT_EQ(hexOf(small), "08 02 10 01 a2 1f 03 08 88 27");
    EXPECT_EQ(hexOf(large), "08 01");
    EXPECT_EQ(small.GetCachedSize(), largeSize);
}

TEST(IpcEnvelope, SwitchingTheMemberDropsTheOldOne) {
    Kelda::Message envelope = envelopeFromHex("fa bb 01 02 10 07");
    auto* registration = envelope.mutable_cfg_register_callback_request();
    EXPECT_EQ(registration->cookie(), 0U);
    EXPECT_EQ(envelope.message_oneof_case(), Kelda::Message::kCfgRegisterCallbackRequest);
    EXPECT_EQ(&envelope.cfg_screen_values_get(), &CfgScreenValuesGetRequest::default_instance());

    envelope.clear_close_notification();  // another case: nothing changes
    EXPECT_EQ(envelope.message_oneof_case(), Kelda::Message::kCfgRegisterCallbackRequest);
    envelope.set_allocated_basic_error(nullptr);
    EXPECT_EQ(envelope.message_oneof_case(), Kelda::Message::MESSAGE_ONEOF_NOT_SET);
    envelope.clear_message_oneof();
    EXPECT_EQ(envelope.ByteSizeLong(), 0U);
}

// Switching away from a carried member deletes it (the sanitizers' leak check would see the
// request otherwise); handing over null empties the oneof.
TEST(IpcEnvelope, SwitchingAwayFromACarriedMemberDeletesIt) {
    Kelda::Message envelope;
    envelope.mutable_scan_mail_request()->set_sender("a@b");
    auto* response = envelope.mutable_scan_mail_response();
    EXPECT_EQ(envelope.message_oneof_case(), Kelda::Message::kScanMailResponse);
    EXPECT_EQ(response->ByteSizeLong(), 0U);
    EXPECT_EQ(&envelope.scan_mail_request(), &ScanMailRequest::default_instance());

    envelope.clear_event_log_message();  // another case: nothing changes
    EXPECT_EQ(envelope.message_oneof_case(), Kelda::Message::kScanMailResponse);

    envelope.mutable_do_update_response()->set_upd_retval(3);
    envelope.set_allocated_do_update_request(nullptr);
    EXPECT_EQ(envelope.message_oneof_case(), Kelda::Message::MESSAGE_ONEOF_NOT_SET);
    EXPECT_EQ(hexOf(envelope), "none");
}

TEST(IpcEnvelope, ClearEmptiesEverything) {
    Kelda::Message envelope = envelopeFromHex("08 07 10 01 a2 1f 02 08 05 b2 7d 00");
    envelope.Clear();
    EXPECT_EQ(envelope.token(), 0U);
    EXPECT_FALSE(envelope.has_fd());
    EXPECT_EQ(envelope.message_oneof_case(), Kelda::Message::MESSAGE_ONEOF_NOT_SET);
    EXPECT_EQ(envelope.ByteSizeLong(), 0U);
}

// protoc reads our frames without the schema too: the same fields under the member numbers (an
// empty member reads as empty bytes).
TEST(IpcEnvelope, ProtocReadsFramesWithoutTheSchema) {
    Kelda::Message envelope;
    envelope.set_token(3);
    envelope.mutable_reset_blacklist_request();
    EXPECT_EQ(test_support::runProtocOn("", "--decode_raw", envelope.SerializeAsString(), {"ipc"}),
              "1: 3\n30020: \"\"\n");
    envelope.mutable_close_notification()->set_reason(5000);
    EXPECT_EQ(test_support::runProtocOn("", "--decode_raw", envelope.SerializeAsString(), {"ipc"}),
              "1: 3\n500 {\n  1: 5000\n}\n");
}

}  // namespace
