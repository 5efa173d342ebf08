#pragma once
// The data-access operations that tests set expectations or default actions on (EXPECT_CALL,
// ON_CALL): the fake mocks these with their own signatures. Every other operation of the table
// shares one argument-less mocker, which reports a call as GoogleMock reports any uninteresting
// call (a failure under StrictMock, a warning from a naggy mock, nothing under NiceMock) and
// returns GoogleMock's default value; its arguments are not printed. A mocker per signature
// cost about 0.6 CPU-s of compiling each, for some 440 operations no test names.
//
// EXPECT_CALL on an operation missing here fails to compile (no member gmock_<name>): add the
// operation, one line per name (an overloaded name covers all its forms).
#define DA_MOCK_PROBE ~, 1
#define DA_MOCK_EXPECTED_canGetDbDataSize DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_collectDetectionsTelemetryInfo DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_createSandvexSubmission DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_ensureTranslatorResource DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getAlarmByUuid DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getAllGroupIds DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getAllGroups DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getBinLogInfo DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getBinLogsSize DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getClientsCount DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getColumnsFilters DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getConfigValue DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getConnection DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getDatabaseName DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getDbDataSize DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getDbTelemetryInfo DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getDbTemporaryDirectory DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getDbTemporarySize DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getEventsMatchingQuery DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getEventsStorageInfo DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getGroupMachineDataFromDb DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getHvTelemetryStatistics DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getMachineConnectionAndStatusCheckInfo DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getMinMax DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getModuleFileOrigin DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getModulesWithStaleNimbraInfo DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getPolicyConfig DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getPresentTranslationResources DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getRedoLogSize DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getSummaryDailyEventsFromYesterday DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getTagsForModuleByHash DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getTagsForObject DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getTargetsForAllExclusions DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getTargetsForAllRules DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getTargetsForModuleSafeFlag DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getTopModulesStatistics DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_getWebConsoleUsers DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_groupHasAlarms DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_isDatabaseLocal DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_markGroupsWithRemoved DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_newGroup DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_removeConfigValue DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_removeGroup DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_setConfigValue DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_setModuleSandvexNorvSentOn DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_setModuleSandvexNorvState DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_storeAuditRecords DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_storeServerPerformanceInfo DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_updateCloudInfo DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_updateGroupFqdnUuid DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_updateGroupParent DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_updateModuleMetadata DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_updateNotificationsDescriptions DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_updateTranslations DA_MOCK_PROBE
#define DA_MOCK_EXPECTED_wasNewLanguageAdded DA_MOCK_PROBE

// 1 when the operation is listed above, else 0.
#define DA_MOCK_SECOND(first, second, ...) second
#define DA_MOCK_IS_PROBE(...) DA_MOCK_SECOND(__VA_ARGS__, 0, ~)
#define DA_MOCK_EXPECTED(name) DA_MOCK_IS_PROBE(GMOCK_PP_CAT(DA_MOCK_EXPECTED_, name))
