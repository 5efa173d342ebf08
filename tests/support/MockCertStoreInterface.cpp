/*
 * Emits the certificate source mock's constructor, destructor and wrapper forms for test units to
 * link.
 */
#include "support/MockCertStoreInterface.h"

MockCertStoreInterface::MockCertStoreInterface() = default;
MockCertStoreInterface::~MockCertStoreInterface() = default;

template class ::testing::NiceMock<MockCertStoreInterface>;
template class ::testing::StrictMock<MockCertStoreInterface>;
