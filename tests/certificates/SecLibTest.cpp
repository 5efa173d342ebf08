#include "certificates/SecLib.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certificates/CertificateTestSupport.h"
#include "certificates/CoreFoundationValues.h"

namespace {

using namespace certificate_tests;
using SecLib::PolicyTable;
using SecLib::Trust::Domain;

SecLib::Certificate certificateOfFixture(const std::string& name) {
    certificates::X509Ptr x = loadPem(name);
    unsigned char* der = nullptr;
    const int length = i2d_X509(x.get(), &der);
    auto certificate = SecLib::Certificate::FromDer(der, static_cast<std::size_t>(length));
    OPENSSL_free(der);
    if (!certificate) {
        throw std::runtime_error("fixture is no certificate: " + name);
    }
    return *certificate;
}

std::string adminRule() {
    AuthorizationHandle handle;
    const cf::Ref<CFDictionaryRef> definition = handle.getRight("com.apple.trust-settings.admin");
    const cf::Ref<CFStringRef> key = utils::makeCFString("rule", 4);
    return definition ? cf::toStdString(CFDictionaryGetValue(definition.get(), key.get()))
                      : "(none)";
}

struct EntryView {
    std::string policyName;
    long result = 0;
    std::optional<std::int64_t> allowedError;
    bool hasPolicy = false;
};

std::vector<EntryView> entriesOf(const cf::Ref<CFArrayRef>& settings) {
    std::vector<EntryView> views;
    for (const cf::Ref<>& entry : cf::fromArray(settings.get())) {
        const auto dictionary = static_cast<CFDictionaryRef>(entry.get());
        EntryView view;
        view.policyName =
            cf::toStdString(CFDictionaryGetValue(dictionary, SecLib::trustSettingsPolicyNameKey()));
        CFNumberGetValue(
            static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, kSecTrustSettingsResult)),
            kCFNumberLongType, &view.result);
        if (const void* allowed = CFDictionaryGetValue(dictionary, kSecTrustSettingsAllowedError)) {
            std::int32_t value = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(allowed), kCFNumberSInt32Type, &value);
            view.allowedError = static_cast<std::uint32_t>(value);
        }
        view.hasPolicy = CFDictionaryGetValue(dictionary, kSecTrustSettingsPolicy) != nullptr;
        views.push_back(view);
    }
    return views;
}

class SecLibTest : public ::testing::Test {
protected:
    void TearDown() override {
        ca_.RemoveTrustSettings(Domain::Admin);
        ca_.RemoveTrustSettings(Domain::User);
        platform_control::resetAuthorizationRights();
    }
    SecLib::Certificate ca_ = certificateOfFixture("ca.pem");
};

TEST_F(SecLibTest, SetTrustedWritesOneEntryPerPolicyAndToleratesOnlyWhatIsAsked) {
    ASSERT_EQ(geteuid(), 0U) << "the admin domain is changed as root";
    struct Case {
        SecLib::PolicyTypes types;
        unsigned tolerances;
        std::vector<std::string> names;
        std::vector<std::optional<std::int64_t>> allowed;
    };
    const Case cases[] = {
        {{PolicyTable::Type::SslServer}, SecLib::kTolerateNothing, {"sslServer"}, {std::nullopt}},
        {{PolicyTable::Type::SslServer},
         SecLib::kTolerateExpired | SecLib::kTolerateHostNameMismatch,
         {"sslServer", "sslServer"},
         {0x8001210A, 0x80012400}},
        {{PolicyTable::Type::BasicX509, PolicyTable::Type::SslServer},
         SecLib::kTolerateExpired | SecLib::kTolerateHostNameMismatch,
         {"basicX509", "sslServer", "sslServer"},
         {0x8001210A, 0x8001210A, 0x80012400}},
        {{PolicyTable::Type::BasicX509},
         SecLib::kTolerateHostNameMismatch,
         {"basicX509"},
         {std::nullopt}},
        {{static_cast<PolicyTable::Type>(2)}, SecLib::kTolerateNothing, {}, {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ca_.SetTrusted(Domain::Admin, c.types, c.tolerances));
        const auto entries = entriesOf(ca_.CopyTrustSettings(Domain::Admin));
        ASSERT_EQ(entries.size(), c.names.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].policyName, c.names[i]);
            EXPECT_EQ(entries[i].result, 1);
            EXPECT_EQ(entries[i].allowedError, c.allowed[i]);
            EXPECT_TRUE(entries[i].hasPolicy);
        }
    }
    // The admin right is back to what it was before each call.
    EXPECT_EQ(adminRule(), "authenticate-admin");
}

TEST_F(SecLibTest, AdminChangesNeedTheAdminRightWhichIsRestoredAfterwards) {
    // Written directly, the admin domain asks for an administrator, which nobody answers here.
    EXPECT_FALSE(ca_.SetTrustSettings(Domain::Admin, nullptr));
    EXPECT_TRUE(ca_.SetTrustSettings(Domain::User, nullptr));
    {
        ScopedAuthorizationRight right = SecLib::makeTrustSettingsAdminRight({-60005});
        EXPECT_EQ(adminRule(), "allow");
        EXPECT_TRUE(ca_.SetTrustSettings(Domain::Admin, nullptr));
    }
    EXPECT_EQ(adminRule(), "authenticate-admin");

    // A right that did not exist before is removed again.
    AuthorizationHandle handle;
    ASSERT_EQ(handle.create(nullptr, nullptr, kAuthorizationFlagDefaults), errAuthorizationSuccess);
    ASSERT_TRUE(handle.removeRight("com.apple.trust-settings.admin"));
    {
        ScopedAuthorizationRight right = SecLib::makeTrustSettingsAdminRight({});
        EXPECT_EQ(adminRule(), "allow");
    }
    EXPECT_EQ(adminRule(), "(none)");
    EXPECT_TRUE(handle.externalForm().has_value());
}

TEST_F(SecLibTest, RemovingTrustForPoliciesNeverLeavesTrustForEverything) {
    ASSERT_TRUE(ca_.SetTrusted(Domain::Admin,
                               {PolicyTable::Type::BasicX509, PolicyTable::Type::SslServer}));
    ASSERT_TRUE(ca_.RemoveTrustForPolicies(Domain::Admin, {PolicyTable::Type::SslServer}));
    const auto left = entriesOf(ca_.CopyTrustSettings(Domain::Admin));
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].policyName, "basicX509");

    // Taking the last one away removes the settings: an empty array would trust for every use.
    ASSERT_TRUE(ca_.RemoveTrustForPolicies(Domain::Admin, {PolicyTable::Type::BasicX509}));
    EXPECT_FALSE(ca_.CopyTrustSettings(Domain::Admin));
    EXPECT_FALSE(ca_.TrustSettingsModificationDate(Domain::Admin).has_value());
    EXPECT_FALSE(ca_.RemoveTrustForPolicies(Domain::Admin, {PolicyTable::Type::BasicX509}));
    EXPECT_FALSE(
        ca_.IsTrustedWithFallback(Domain::Admin, {PolicyTable::Type::BasicX509},
                                  [](const SecLib::PolicyTypes&) { return errSecNotTrusted; }));
}

TEST_F(SecLibTest, SettingsSurviveExportAndImport) {
    ASSERT_TRUE(
        ca_.SetTrusted(Domain::User, {PolicyTable::Type::SslServer}, SecLib::kTolerateExpired));
    const cf::Ref<CFDataRef> exported = SecLib::Trust::ExportSettings(Domain::User);
    ASSERT_TRUE(exported);
    ASSERT_TRUE(ca_.RemoveTrustSettings(Domain::User));
    EXPECT_FALSE(ca_.CopyTrustSettings(Domain::User));

    ASSERT_TRUE(SecLib::Trust::ImportSettings(Domain::User, exported.get()));
    const auto entries = entriesOf(ca_.CopyTrustSettings(Domain::User));
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].policyName, "sslServer");
    EXPECT_EQ(entries[0].allowedError, 0x8001210A);
    EXPECT_TRUE(entries[0].hasPolicy);
    EXPECT_TRUE(ca_.TrustSettingsModificationDate(Domain::User).has_value());

    const cf::Ref<CFDataRef> garbage =
        utils::makeCFData("{\"version\":1,\"certificates\":[1]}", 32);
    EXPECT_FALSE(SecLib::Trust::ImportSettings(Domain::User, garbage.get()));
    EXPECT_EQ(entriesOf(ca_.CopyTrustSettings(Domain::User)).size(), 1U);
    EXPECT_FALSE(SecLib::Trust::ImportSettings(Domain::System, exported.get()));
}

// The descriptive texts against openssl's own view of the fixtures.
TEST_F(SecLibTest, CertificateInformation) {
    const SecLib::Certificate leaf = certificateOfFixture("leaf.pem");
    EXPECT_EQ(leaf.CommonName(), "leaf.example");
    EXPECT_EQ(leaf.SubjectSummary(), "leaf.example");
    EXPECT_TRUE(leaf.EmailAddresses().empty());
    EXPECT_EQ(leaf.SerialNumberHex(), "1000");  // the first serial of the fixtures' `openssl ca`
    EXPECT_TRUE(leaf.CopyKey());
    const cf::Ref<CFDataRef> der = leaf.CopyData();
    ASSERT_TRUE(der);
    EXPECT_EQ(SecLib::Certificate::FromData(der.get())->CommonName(), "leaf.example");
    EXPECT_FALSE(SecLib::Certificate::FromDer(nullptr, 0));
    const std::uint8_t notACertificate[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_FALSE(SecLib::Certificate::FromDer(notACertificate, sizeof notACertificate));

    EXPECT_EQ(PolicyTable::name(PolicyTable::Type::SslServer), "sslServer");
    EXPECT_EQ(PolicyTable::typeOf("basicX509"), PolicyTable::Type::BasicX509);
    EXPECT_FALSE(PolicyTable::typeOf("other"));
    EXPECT_THROW(PolicyTable::name(static_cast<PolicyTable::Type>(5)), std::out_of_range);
}

// openssl's own reading of a fixture: one `openssl x509 -noout` option's value.
std::string opensslField(const std::string& name, const std::string& option) {
    const std::string command =
        "SSL_CERT_FILE=/dev/null openssl x509 -noout " + option + " -in '" + fixture(name) + "'";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    for (std::size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    if (pipe == nullptr || pclose(pipe) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    output = output.substr(output.find('=') + 1);
    return output.substr(0, output.find('\n'));
}

// The certificate's fields as openssl reads them: the serial's bytes and the validity's ends.
TEST_F(SecLibTest, CopyValuesGivesTheFieldsAskedFor) {
    const SecLib::Certificate leaf = certificateOfFixture("leaf.pem");
    const cf::Ref<CFDictionaryRef> all = leaf.CopyValues();
    ASSERT_TRUE(all);
    const auto value = [&](CFStringRef key) {
        const auto field = static_cast<CFDictionaryRef>(CFDictionaryGetValue(all.get(), key));
        return field != nullptr ? CFDictionaryGetValue(field, kSecPropertyKeyValue) : nullptr;
    };
    std::string serial = opensslField("leaf.pem", "-serial");  // "1000"
    std::string spaced;
    for (std::size_t i = 0; i < serial.size(); i += 2) {
        spaced += (i > 0 ? " " : "") + serial.substr(i, 2);
    }
    EXPECT_EQ(cf::toStdString(value(kSecOIDX509V1SerialNumber)), spaced);
    const auto seconds = [](CFTypeRef number) {
        double at = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberDoubleType, &at);
        return static_cast<std::int64_t>(at + kCFAbsoluteTimeIntervalSince1970);
    };
    const auto epochOf = [](const std::string& date) {
        std::tm broken{};
        strptime(date.c_str(), "%b %d %H:%M:%S %Y GMT", &broken);
        return static_cast<std::int64_t>(timegm(&broken));
    };
    EXPECT_EQ(seconds(value(kSecOIDX509V1ValidityNotBefore)),
              epochOf(opensslField("leaf.pem", "-startdate")));
    EXPECT_EQ(seconds(value(kSecOIDX509V1ValidityNotAfter)),
              epochOf(opensslField("leaf.pem", "-enddate")));

    cf::RefList serialKey;
    serialKey.push_back(cf::retained(kSecOIDX509V1SerialNumber));
    const cf::Ref<CFArrayRef> keys = cf::toArray(serialKey);
    const cf::Ref<CFDictionaryRef> one = leaf.CopyValues(keys.get());
    ASSERT_TRUE(one);
    EXPECT_EQ(CFDictionaryGetCount(one.get()), 1);
    EXPECT_NE(CFDictionaryGetValue(one.get(), kSecOIDX509V1SerialNumber), nullptr);
}

// The policy makers and the trust object: a leaf of the fixtures' CA is trusted with that CA
// as its anchor, as of a date the trust object keeps.
TEST_F(SecLibTest, PoliciesAndTrustObjects) {
    const auto oidOf = [](const cf::Ref<SecPolicyRef>& policy) {
        const cf::Ref<CFDictionaryRef> properties = SecLib::Policy::CopyProperties(policy.get());
        return properties ? cf::toStdString(CFDictionaryGetValue(properties.get(), kSecPolicyOid))
                          : std::string("(none)");
    };
    const auto nameOf = [](const cf::Ref<SecPolicyRef>& policy) -> std::optional<std::string> {
        const cf::Ref<CFDictionaryRef> properties = SecLib::Policy::CopyProperties(policy.get());
        const void* name = CFDictionaryGetValue(properties.get(), kSecPolicyName);
        return name != nullptr ? std::optional(cf::toStdString(name)) : std::nullopt;
    };
    EXPECT_EQ(oidOf(SecLib::Policy::Revocation(kSecRevocationUseAnyAvailableMethod)),
              cf::toStdString(kSecPolicyAppleRevocation));
    EXPECT_EQ(oidOf(SecLib::Policy::BasicX509()), cf::toStdString(kSecPolicyAppleX509Basic));
    EXPECT_EQ(nameOf(SecLib::Policy::Ssl(true, static_cast<const char*>(nullptr))), std::nullopt);
    EXPECT_EQ(nameOf(SecLib::Policy::Ssl(true, "leaf.example")), "leaf.example");
    EXPECT_EQ(nameOf(SecLib::Policy::Ssl(true, std::string())), "");
    const cf::Ref<CFStringRef> other = utils::makeCFString("other.example", 13);
    cf::RefList askedKeys;
    askedKeys.push_back(cf::retained(kSecPolicyName));
    cf::RefList askedValues;
    askedValues.push_back(cf::retained(other.get()));
    const cf::Ref<CFDictionaryRef> asked = cf::toDictionary(askedKeys, askedValues);
    const cf::Ref<SecPolicyRef> made =
        SecLib::Policy::WithProperties(kSecPolicyAppleSSL, asked.get());
    EXPECT_EQ(oidOf(made), cf::toStdString(kSecPolicyAppleSSL));
    EXPECT_EQ(nameOf(made), "other.example");
    EXPECT_FALSE(SecLib::Policy::WithProperties(kSecPolicyName, nullptr));

    const SecLib::Certificate leaf = certificateOfFixture("leaf.pem");
    const SecLib::Certificate ca = certificateOfFixture("ca.pem");
    std::vector<cf::Ref<SecPolicyRef>> policies;
    policies.push_back(SecLib::Policy::BasicX509());
    const auto trust = SecLib::TrustObject::Create(leaf, policies);
    ASSERT_TRUE(trust);
    ASSERT_TRUE(trust->SetAnchors({ca}));
    ASSERT_TRUE(trust->SetAnchorsOnly(true));
    const cf::Ref<CFDateRef> now(CFDateCreate(nullptr, CFAbsoluteTimeGetCurrent()));
    ASSERT_TRUE(trust->SetVerifyDate(now.get()));
    EXPECT_EQ(trust->VerifyTime(), CFDateGetAbsoluteTime(now.get()));
    EXPECT_EQ(trust->EvaluateStatus(), errSecSuccess);
    EXPECT_TRUE(trust->Evaluate());
    ASSERT_TRUE(trust->Result());
    EXPECT_EQ(*trust->Result(), kSecTrustResultUnspecified);
    const cf::Ref<CFDictionaryRef> result = trust->CopyResult();
    ASSERT_TRUE(result);
    EXPECT_NE(CFDictionaryGetValue(result.get(), kSecTrustResultValue), nullptr);

    // Anchored at an unrelated CA the leaf is not trusted, and the status says why.
    const auto alone =
        SecLib::TrustObject::Create(leaf, PolicyTable::policy(PolicyTable::Type::BasicX509));
    ASSERT_TRUE(alone);
    ASSERT_TRUE(alone->SetAnchors({certificateOfFixture("other-ca.pem")}));
    EXPECT_EQ(alone->EvaluateStatus(), errSecCreateChainFailed);
    EXPECT_FALSE(alone->Evaluate());
}

// A mutable copy holds what the original held and changes apart from it.
TEST(CoreFoundationValues, MutableCopiesOfSetsDataAndStrings) {
    const cf::Ref<CFStringRef> a = utils::makeCFString("a", 1);
    const cf::Ref<CFStringRef> b = utils::makeCFString("b", 1);
    cf::RefList members;
    members.push_back(cf::retained(a.get()));
    const cf::Ref<CFSetRef> set = cf::toSet(members);
    const cf::Ref<CFMutableSetRef> setCopy = cf::mutableCopy(set.get(), -1);
    CFSetAddValue(setCopy.get(), b.get());
    CFSetAddValue(setCopy.get(), a.get());
    EXPECT_EQ(CFSetGetCount(set.get()), 1);
    EXPECT_EQ(CFSetGetCount(setCopy.get()), 2);

    const std::uint8_t bytes[] = {1, 2, 3};
    const cf::Ref<CFDataRef> data = utils::makeCFData(bytes, sizeof bytes);
    const cf::Ref<CFMutableDataRef> dataCopy = cf::mutableCopy(data.get());
    CFDataAppendBytes(dataCopy.get(), bytes, 1);
    EXPECT_EQ(cf::toHex(data.get()), "010203");
    EXPECT_EQ(cf::toHex(dataCopy.get()), "01020301");

    const cf::Ref<CFStringRef> text = utils::makeCFString("t\xc3\xa9xt", 5);
    const cf::Ref<CFMutableStringRef> textCopy = cf::mutableCopy(text.get());
    CFStringAppend(textCopy.get(), textCopy.get());
    EXPECT_EQ(cf::toStdString(text.get()), "t\xc3\xa9xt");
    EXPECT_EQ(cf::toStdString(textCopy.get()), "t\xc3\xa9xtt\xc3\xa9xt");
    EXPECT_EQ(CFStringGetLength(textCopy.get()), 8);
}

cf::RefList retainedAll(std::initializer_list<CFTypeRef> values) {
    cf::RefList list;
    for (CFTypeRef value : values) {
        list.push_back(cf::retained(value));
    }
    return list;
}

TEST(CoreFoundationValues, Rendering) {
    struct Case {
        cf::Ref<> value;
        std::string text;
    };
    const std::int32_t minusFive = -5;
    const std::int16_t shortValue = -1;
    const double half = 0.5;
    const std::uint8_t bytes[] = {0x01, 0xab, 0x00};
    std::vector<Case> cases;
    cases.push_back({cf::retained(kCFNull), "(null)"});
    cases.push_back({cf::retained(kCFBooleanTrue), "true\n"});
    cases.push_back(
        {cf::Ref<>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &minusFive)), "SInt32 : -5"});
    cases.push_back(
        {cf::Ref<>(CFNumberCreate(nullptr, kCFNumberShortType, &shortValue)), "Short : 65535"});
    cases.push_back(
        {cf::Ref<>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half)), "Float64 : 0.5"});
    cases.push_back({cf::retained(utils::makeCFString("h\xC3\xA9", 3).get()), "(2) \"h\xC3\xA9\""});
    cases.push_back({cf::retained(utils::makeCFData(bytes, 3).get()), "(3) [1] [ab] [0] "});
    cases.push_back({cf::retained(cf::toArray(retainedAll({kCFBooleanFalse, kCFNull})).get()),
                     "[false\n, (null)]\n"});
    cases.push_back(
        {cf::retained(cf::toDictionary({{"k", "v"}}).get()), "{\n\t(1) \"k\" : (1) \"v\"\n}"});
    for (const Case& c : cases) {
        std::ostringstream out;
        out << cf::Value{c.value.get()};
        EXPECT_EQ(out.str(), c.text);
    }
    // Equal strings are one member of a set.
    const cf::Ref<CFStringRef> a1 = utils::makeCFString("a", 1);
    const cf::Ref<CFStringRef> a2 = utils::makeCFString("a", 1);
    const cf::Ref<CFSetRef> set = cf::toSet(retainedAll({a1.get(), a2.get()}));
    EXPECT_EQ(cf::fromSet(set.get()).size(), 1U);
    EXPECT_EQ(cf::findInSet(set.get(), a2.get()), a1.get());

    const cf::Ref<CFDataRef> serial = utils::makeCFData("\x01\xAB", 2);
    EXPECT_EQ(cf::toHex(serial.get()), "01AB");
    EXPECT_EQ(cf::toStdString(serial.get()), "");
    EXPECT_EQ(cf::fromAbsoluteTime(cf::toAbsoluteTime(1700000000.75)), 1700000000);

    const cf::Ref<CFDateRef> date(CFDateCreate(nullptr, cf::toAbsoluteTime(1790000000)));
    std::ostringstream out;
    out << cf::formatDate(date.get(), cf::DateStyle::Full, cf::DateStyle::Full);
    EXPECT_EQ(out.str(),
              "(67) \"Monday, September 21, 2026 at 2:13:20 PM Coordinated Universal Time\"");
}

}  // namespace
