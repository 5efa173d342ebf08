#pragma once
// A gmock fake of the trust store's certificate source (crypto/pki/CertStoreInterface.h). Its
// constructor and destructor are defined in MockCertStoreInterface.cpp (library
// norvs_test_mocks), with its NiceMock and StrictMock forms.

#include <gmock/gmock.h>

#include "crypto/pki/CertStoreInterface.h"
#include "crypto/pki/X509Extension.h"

class MockCertStoreInterface : public CertStoreInterface {
public:
    MockCertStoreInterface();
    ~MockCertStoreInterface() override;

    MOCK_METHOD(bool, Open, (), (override));
    MOCK_METHOD(bool, Close, (), (override));
    MOCK_METHOD(bool, HasCertificates, (), (override));
    MOCK_METHOD(CertificateContext*, EnumCertificates, (CertificateContext*), (override));
    MOCK_METHOD(CrlContext*, EnumCrls, (CrlContext*), (override));
    MOCK_METHOD(int, SetCallback, (int32_t, CertStoreCallback, void*), (override));
    MOCK_METHOD(bool, GetCallback, (int32_t, CertStoreCallback*), (override));
    MOCK_METHOD(CountedPtr<X509Extension>, GetCertificateExtension, (const CertificateContext*),
                (override));
};

extern template class ::testing::NiceMock<MockCertStoreInterface>;
extern template class ::testing::StrictMock<MockCertStoreInterface>;
