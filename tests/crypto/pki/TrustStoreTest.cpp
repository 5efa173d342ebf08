// The trust store with a fake certificate source (tests/support/MockCertStoreInterface.h)
// over the openssl-made certificates and revocation lists of
// tests/data/crypto/x509/make_fixtures.sh: the general collection's load, cache and drop, the
// fixed collections, and revocation look-ups.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/pki/CertStoreInterface.h"
#include "crypto/pki/CrlTestSupport.h"
#include "crypto/pki/TrustStore.h"
#include "crypto/pki/X509TestSupport.h"
#include "support/MockCertStoreInterface.h"

namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

std::string fixtureDer(const std::string& name) {
    return x509_test::fixtureText(name + ".der");
}

std::vector<DerBlob> blobsOf(const std::vector<std::string>& ders) {
    std::vector<DerBlob> blobs;
    for (const std::string& der : ders) {
        blobs.push_back(DerBlob{reinterpret_cast<const unsigned char*>(der.data()), der.size()});
    }
    return blobs;
}

// A source holding DER certificates and decoded revocation lists, enumerated as the interface
// says: records from the C heap, the last one freed at the end.
class FakeSource {
public:
    FakeSource() {
        ON_CALL(mock, HasCertificates).WillByDefault(Invoke([this] { return !ders.empty(); }));
        ON_CALL(mock, Open).WillByDefault(Return(true));
        ON_CALL(mock, Close).WillByDefault(Return(true));
        ON_CALL(mock, EnumCertificates)
            .WillByDefault(Invoke([this](CertificateContext* previous) -> CertificateContext* {
                if (previous == nullptr && enumerationDelay.count() != 0) {
                    std::this_thread::sleep_for(enumerationDelay);
                }
                const size_t next = previous == nullptr ? 0 : previous->nextIndex;
                std::free(previous);
                if (previous != nullptr) {
                    --outstanding;
                }
                if (next >= ders.size()) {
                    return nullptr;
                }
                auto* context =
                    static_cast<CertificateContext*>(std::calloc(1, sizeof(CertificateContext)));
                context->kind = kCertificateContextCertificate;
                context->der = reinterpret_cast<const unsigned char*>(ders[next].data());
                context->derLength = ders[next].size();
                context->nextIndex = next + 1;
                ++outstanding;
                return context;
            }));
        ON_CALL(mock, EnumCrls).WillByDefault(Invoke([this](CrlContext* previous) -> CrlContext* {
            const size_t next =
                previous == nullptr
                    ? 0
                    : static_cast<size_t>(reinterpret_cast<uintptr_t>(previous->reserved[0]));
            std::free(previous);
            if (next >= crls.size()) {
                return nullptr;
            }
            auto* context = static_cast<CrlContext*>(std::calloc(1, sizeof(CrlContext)));
            context->reserved[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(next + 1));
            context->source = crls[next].view();
            return context;
        }));
        ON_CALL(mock, GetCallback).WillByDefault(Return(false));
        ON_CALL(mock, SetCallback)
            .WillByDefault(Invoke([this](int32_t kind, CertStoreCallback function, void* context) {
                if (kind == kCertStoreCallbackChanged) {
                    changed = function;
                    changedContext = context;
                }
                return acceptCallbacks;
            }));
    }

    NiceMock<MockCertStoreInterface> mock;
    std::vector<std::string> ders;
    std::vector<crl_test::DecodedCrl> crls;
    std::chrono::milliseconds enumerationDelay{0};
    std::atomic<int> outstanding{0};
    int acceptCallbacks = 0;
    CertStoreCallback changed = nullptr;
    void* changedContext = nullptr;
};

class TrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        roots_ = {fixtureDer("rsa-ca"), fixtureDer("p256-ca"), fixtureDer("ed25519-ca"),
                  fixtureDer("twin-ca")};
        ASSERT_TRUE(store_.IsValid());
        const std::vector<DerBlob> blobs = blobsOf(roots_);
        ASSERT_TRUE(store_.AddCertificates(blobs.data(), blobs.size(), 0));
    }

    std::vector<std::string> roots_;
    // Declared before the store, which unregisters from it and closes it when destroyed.
    FakeSource source_;
    TrustStore store_;
};

TEST_F(TrustStoreTest, WithoutSourceTheGeneralCollectionIsASortedCopyOfTheRoots) {
    const CountedPtr<X509CertificateCollection> roots = store_.GetCollection(kTrustCollectionRoots);
    ASSERT_TRUE(roots);
    EXPECT_EQ(roots->Count(), 4);
    const CountedPtr<X509CertificateCollection> general =
        store_.GetCollection(kTrustCollectionGeneral);
    ASSERT_TRUE(general);
    EXPECT_NE(general.get(), roots.get());
    EXPECT_TRUE(general->IsSorted());
    EXPECT_EQ(general->Count(), 4);
    for (int64_t i = 0; i < roots->Count(); ++i) {
        EXPECT_EQ(general->FindEqual(roots->GetAt(i).get()).get(), roots->GetAt(i).get());
    }
    // Kept until dropped.
    EXPECT_EQ(store_.GetCollection(kTrustCollectionGeneral).get(), general.get());
    store_.DropGeneralCollection();
    EXPECT_NE(store_.GetCollection(kTrustCollectionGeneral).get(), general.get());
    EXPECT_FALSE(store_.UsesCertSource(0));
    EXPECT_TRUE(store_.UsesCertSource(0x4));
}

TEST_F(TrustStoreTest, FixedCollectionsAddClearAndBadBlobs) {
    const CountedPtr<X509Certificate> rsaCa = x509_test::loadCertificate("rsa-ca");
    EXPECT_FALSE(store_.GetCollection(kTrustCollectionSecond));
    EXPECT_FALSE(store_.ContainsCertificate(rsaCa.get(), kTrustCollectionSecond));
    EXPECT_TRUE(store_.ContainsCertificate(rsaCa.get(), kTrustCollectionRoots));
    EXPECT_TRUE(store_.FindCertificate(rsaCa.get(), kTrustCollectionGeneral));
    EXPECT_FALSE(store_.ContainsCertificate(nullptr, kTrustCollectionRoots));

    // One blob that is no certificate: false, the old collection stays.
    const CountedPtr<X509CertificateCollection> before =
        store_.GetCollection(kTrustCollectionRoots);
    const std::vector<std::string> mixed = {fixtureDer("rsa-leaf"), "not a certificate"};
    const std::vector<DerBlob> blobs = blobsOf(mixed);
    EXPECT_FALSE(store_.AddCertificates(blobs.data(), blobs.size(), 0));
    EXPECT_EQ(store_.GetCollection(kTrustCollectionRoots).get(), before.get());
    EXPECT_FALSE(store_.AddCertificates(blobs.data(), 1, 2));

    ASSERT_TRUE(store_.AddCertificates(blobs.data(), 1, 1));
    EXPECT_EQ(store_.GetCollection(kTrustCollectionSecond)->Count(), 1);
    EXPECT_TRUE(store_.AddCertificates(nullptr, 0, 1));
    EXPECT_FALSE(store_.GetCollection(kTrustCollectionSecond));

    ASSERT_TRUE(store_.ClearKind1Collection());
    EXPECT_TRUE(store_.GetCollection(kTrustCollectionRoots)->IsEmpty());
}

TEST_F(TrustStoreTest, SourceCertificatesJoinSortedAndItsRevocationListsAreKept) {
    FakeSource& source = source_;
    source.ders = {fixtureDer("rsa-leaf"), "garbage", fixtureDer("revoked-hi"),
                   fixtureDer("rsa-ca")};
    source.crls = {crl_test::decodeCrl("rsa-ca")};
    const CountedPtr<X509Extension> usage =
        x509_test::loadCertificate("rsa-leaf")->GetExtensions()->Get("2.5.29.37");
    ASSERT_TRUE(usage);
    EXPECT_CALL(source.mock, GetCertificateExtension(_))
        .WillRepeatedly(Invoke([&](const CertificateContext* context) {
            return context->nextIndex == 4 ? usage : CountedPtr<X509Extension>();
        }));
    ASSERT_TRUE(store_.SetCertStore(&source.mock));
    EXPECT_EQ(store_.GetCertStore(), &source.mock);

    const CountedPtr<X509CertificateCollection> general =
        store_.GetCollection(kTrustCollectionGeneral);
    ASSERT_TRUE(general);
    // Four roots, three source certificates that read (the garbage is skipped), the RSA CA twice.
    EXPECT_EQ(general->Count(), 7);
    EXPECT_TRUE(general->IsSorted());
    EXPECT_EQ(source.outstanding.load(), 0);
    EXPECT_TRUE(store_.ContainsCertificate(x509_test::loadCertificate("revoked-hi").get(),
                                           kTrustCollectionGeneral));
    EXPECT_FALSE(store_.ContainsCertificate(x509_test::loadCertificate("revoked-hi").get(),
                                            kTrustCollectionRoots));
    // The source's extension became the extended key usage of its copy of the RSA CA.
    int withUsage = 0;
    for (int64_t i = 0; i < general->Count(); ++i) {
        const CountedPtr<X509ExtensionCollection>& extensions = general->GetAt(i)->GetExtensions();
        if (extensions && extensions->Contains("2.5.29.37") &&
            general->GetAt(i)->HasEqualIssuerAndSubject()) {
            ++withUsage;
        }
    }
    EXPECT_EQ(withUsage, 1);

    uintptr_t value = 0;
    EXPECT_TRUE(store_.IsRevoked(x509_test::loadCertificate("revoked-hi").get(), &value));
    EXPECT_EQ(value, 2u);
    EXPECT_FALSE(store_.IsRevoked(x509_test::loadCertificate("rsa-ca").get(), &value));
    EXPECT_FALSE(store_.IsRevoked(nullptr, &value));
}

// A caller that only ever reads the kind-1 collection still finds the source's revocations.
TEST_F(TrustStoreTest, RevocationsAreFoundBeforeTheGeneralCollectionWasLoaded) {
    source_.ders = {fixtureDer("rsa-leaf")};
    source_.crls = {crl_test::decodeCrl("rsa-ca")};
    ASSERT_TRUE(store_.SetCertStore(&source_.mock));
    ASSERT_TRUE(store_.GetCollection(kTrustCollectionRoots));
    uintptr_t value = 0;
    EXPECT_TRUE(store_.IsRevoked(x509_test::loadCertificate("revoked-hi").get(), &value));
    EXPECT_EQ(value, 2u);
    EXPECT_FALSE(store_.IsRevoked(x509_test::loadCertificate("rsa-ca").get(), &value));
}

// A reload takes the source's revocation lists anew: it neither puts a list again ahead of its
// newer form nor keeps a list the source no longer has.
TEST_F(TrustStoreTest, AReloadReplacesTheSourcesRevocationLists) {
    source_.ders = {fixtureDer("rsa-leaf")};
    source_.crls = {crl_test::decodeCrl("rsa-ca")};
    ASSERT_TRUE(store_.SetCertStore(&source_.mock));
    const auto revoked = x509_test::loadCertificate("revoked-hi");
    uintptr_t value = 0;
    ASSERT_TRUE(store_.IsRevoked(revoked.get(), &value));
    ASSERT_EQ(value, 2u);
    ASSERT_NE(source_.changed, nullptr);

    // The list now names the revoked serial alone, first, so the source attaches 1 to it.
    auto& serials = source_.crls[0].serials;
    serials = {serials.at(1)};
    EXPECT_EQ(source_.changed(source_.changedContext, nullptr), 0);
    EXPECT_TRUE(store_.IsRevoked(revoked.get(), &value));
    EXPECT_EQ(value, 1u);

    source_.crls.clear();
    EXPECT_EQ(source_.changed(source_.changedContext, nullptr), 0);
    EXPECT_FALSE(store_.IsRevoked(revoked.get(), &value));
}

TEST_F(TrustStoreTest, FailedOpenGivesNullAndIsRetried) {
    FakeSource& source = source_;
    EXPECT_CALL(source.mock, HasCertificates()).WillRepeatedly(Return(false));
    EXPECT_CALL(source.mock, Open()).Times(3).WillRepeatedly(Return(false));
    EXPECT_CALL(source.mock, EnumCertificates(_)).Times(0);
    store_.SetCertStore(&source.mock);
    EXPECT_FALSE(store_.GetCollection(kTrustCollectionGeneral));
    EXPECT_FALSE(store_.GetCollection(kTrustCollectionGeneral));
    EXPECT_FALSE(store_.ContainsCertificate(x509_test::loadCertificate("rsa-ca").get(),
                                            kTrustCollectionGeneral));
    ::testing::Mock::VerifyAndClearExpectations(&source.mock);
}

TEST_F(TrustStoreTest, TheChangeCallbackDropsTheCache) {
    FakeSource& source = source_;
    source.ders = {fixtureDer("rsa-leaf")};
    store_.SetCertStore(&source.mock);
    // The source refuses the registration (as the trust-list store does): nothing is undone.
    EXPECT_CALL(source.mock, SetCallback(kCertStoreCallbackChanged, _, _)).Times(1);
    const CountedPtr<X509CertificateCollection> first =
        store_.GetCollection(kTrustCollectionGeneral);
    ASSERT_TRUE(first);
    ASSERT_NE(source.changed, nullptr);
    EXPECT_EQ(source.changedContext, &store_);
    ::testing::Mock::VerifyAndClearExpectations(&source.mock);

    EXPECT_EQ(store_.GetCollection(kTrustCollectionGeneral).get(), first.get());
    source.ders.push_back(fixtureDer("revoked-hi"));
    EXPECT_EQ(source.changed(source.changedContext, nullptr), 0);
    const CountedPtr<X509CertificateCollection> second =
        store_.GetCollection(kTrustCollectionGeneral);
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->Count(), first->Count() + 1);
}

TEST_F(TrustStoreTest, AnAcceptedRegistrationIsUndoneAndTheSourceClosedAfterTheLoad) {
    FakeSource& source = source_;
    source.ders = {fixtureDer("rsa-leaf")};
    source.acceptCallbacks = 1;
    store_.SetCertStore(&source.mock);
    {
        ::testing::InSequence order;
        EXPECT_CALL(source.mock,
                    SetCallback(kCertStoreCallbackChanged, ::testing::NotNull(), &store_));
        EXPECT_CALL(source.mock, SetCallback(kCertStoreCallbackChanged, nullptr, nullptr));
        EXPECT_CALL(source.mock, Close());
    }
    EXPECT_TRUE(store_.GetCollection(kTrustCollectionGeneral));
    ::testing::Mock::VerifyAndClearExpectations(&source.mock);

    // A source that has a change callback already is not registered with again.
    store_.DropGeneralCollection();
    EXPECT_CALL(source.mock, GetCallback(kCertStoreCallbackChanged, _))
        .WillOnce(Invoke([&](int32_t, CertStoreCallback* function) {
            *function = +[](void*, void*) { return 0; };
            return true;
        }));
    EXPECT_CALL(source.mock, SetCallback(_, _, _)).Times(0);
    EXPECT_TRUE(store_.GetCollection(kTrustCollectionGeneral));
    ::testing::Mock::VerifyAndClearExpectations(&source.mock);

    // Detaching, and destroying a store with a source, unregister and close.
    EXPECT_CALL(source.mock, SetCallback(kCertStoreCallbackChanged, nullptr, nullptr)).Times(2);
    EXPECT_CALL(source.mock, Close()).Times(2).WillRepeatedly(Return(true));
    EXPECT_TRUE(store_.DetachCertStore());
    {
        TrustStore other;
        other.SetCertStore(&source.mock);
    }
    ::testing::Mock::VerifyAndClearExpectations(&source.mock);
}

TEST_F(TrustStoreTest, EightThreadsAskingAtOnceLoadOnce) {
    FakeSource& source = source_;
    source.ders = {fixtureDer("rsa-leaf"), fixtureDer("revoked-hi")};
    source.enumerationDelay = std::chrono::milliseconds(100);
    EXPECT_CALL(source.mock, EnumCertificates(nullptr)).Times(1);
    EXPECT_CALL(source.mock, EnumCertificates(::testing::NotNull())).Times(2);
    store_.SetCertStore(&source.mock);

    std::atomic<int> ready{0};
    std::vector<X509CertificateCollection*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 8) {
                std::this_thread::yield();
            }
            seen[i] = store_.GetCollection(kTrustCollectionGeneral).get();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_NE(seen[0], nullptr);
    for (X509CertificateCollection* collection : seen) {
        EXPECT_EQ(collection, seen[0]);
    }
    EXPECT_EQ(seen[0]->Count(), 6);
}

}  // namespace
