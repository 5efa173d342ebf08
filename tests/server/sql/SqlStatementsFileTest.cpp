// The statement file that ships with the server: what its loader would cut or leave behind, and
// every MySQL text it holds prepared by a real MariaDB.

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MariaDbSuite.h"
#include "support/MySqlLiteral.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

std::string projectStatementsFolder() {
    return test_support::sourcePath("server/sql");
}

// Calls `check` with every string of `value` in document order.
template <typename Check>
void forEachString(const JsonValue& value, Check&& check) {
    if (value.isString()) {
        check(value.text());
    } else if (value.isArray()) {
        for (const auto& element : *value.asArray()) {
            forEachString(*element, check);
        }
    } else if (value.isObject()) {
        for (const auto& [name, member] : *value.asObject()) {
            forEachString(*member, check);
        }
    }
}

TEST(ProjectStatementsFile, NoCommentMarkCutsALiteral) {
    // The loader cuts every line at its first "--"; inside a quoted text that would cut the
    // SQL, not a comment. A quote opened on one line of an entry may close on a later one.
    std::ifstream input(projectStatementsFolder() + "/sql_statements.json");
    const auto root = parseJson(input, true);
    for (const char* section : {"macros", "statements"}) {
        for (const auto& [name, value] : *root->asObject()->get(section)->asObject()) {
            char quote = 0;
            forEachString(*value, [&](const std::string& line) {
                for (std::size_t i = 0; i < line.size(); ++i) {
                    const char c = line[i];
                    if (quote == 0 && line.compare(i, 2, "--") == 0) {
                        return;
                    }
                    if (quote != 0 && c == '\\') {
                        ++i;
                    } else if (quote != 0 && c == quote) {
                        quote = 0;
                    } else if (quote == 0 && (c == '\'' || c == '"' || c == '`')) {
                        quote = c;
                    } else if (quote != 0 && line.compare(i, 2, "--") == 0) {
                        ADD_FAILURE() << name << ": \"--\" inside a quoted text: " << line;
                        return;
                    }
                }
            });
        }
    }
}

TEST(ProjectStatementsFile, LoadsForBothDialectsAndLeavesNoMacroMark) {
    EXPECT_NO_THROW(SqlStatementsHandler(EDbmsType::MsSql, projectStatementsFolder()));
    // MariaDB reads "#" as the start of a comment to the end of the line.
    const SqlStatementsHandler handler(EDbmsType::MySql, projectStatementsFolder());
    for (std::int32_t value = kFirstStoredSqlStatement; value <= kLastStoredSqlStatement; ++value) {
        const SqlStatement& statement = handler.getStatement(static_cast<ESqlStatement>(value));
        EXPECT_EQ(statement.text.find('#'), std::string::npos)
            << sqlStatementName(statement.id) << ": " << statement.text;
    }
}

// How a stored text becomes something MariaDB can prepare: the arguments that fill its slots
// (as the data layer formats it), then the statement a fragment goes into. A text not listed
// is prepared as it is stored.
struct PrepareForm {
    std::vector<std::string> arguments;
    std::string statement = "{}";
};

const std::map<ESqlStatement, PrepareForm> kPrepareForms = {
    {ESqlStatement::UTC_TIMESTAMP, {{}, "SELECT {}"}},
    {ESqlStatement::GET_FIRST_LAST_EVENT_ID_FROM_PARTITIONS, {{"p0"}}},
    {ESqlStatement::PROC_GET_SETTINGS_STORAGE_DAYS, {{"1"}}},
    {ESqlStatement::PROC_GET_PARTITION_FOR_TIMESTAMP, {{"2024-01-01 10:00:00"}}},
    {ESqlStatement::GET_LAST_EVENT_ID, {{"`p0`", "42", "7", "3"}}},
    {ESqlStatement::FUNCTION_CALL, {{"ABS"}, "SELECT {}(-1)"}},
    {ESqlStatement::PROCEDURE_CALL, {{"prepare_probe_procedure", "1"}}},
    {ESqlStatement::INSERT_IGNORE, {{}, "{} INTO prepare_probe VALUES (1, 'a')"}},
    {ESqlStatement::LIMIT, {{"20", " 10"}, "SELECT id FROM prepare_probe {}"}},
    {ESqlStatement::TEMP_TABLE, {{"prepare_probe"}, "SELECT id FROM {}"}},
    {ESqlStatement::UNICODE_VARCHAR, {{"16"}, "CREATE TEMPORARY TABLE prepare_column (c {})"}},
    {ESqlStatement::DATETIME_TYPE, {{}, "SELECT CAST('2024-01-01 10:00:00' AS {})"}},
    {ESqlStatement::UNSIGNED, {{}, "SELECT CAST(-1 AS {})"}},
    {ESqlStatement::SIGNED, {{}, "SELECT CAST('-1' AS {})"}},
    {ESqlStatement::TRY_CAST, {{}, "SELECT {}('1' AS SIGNED)"}},
    {ESqlStatement::LOCATE, {{}, "SELECT {}('b', 'abc')"}},
    {ESqlStatement::STRLEN, {{}, "SELECT {}('abc')"}},
    {ESqlStatement::IIF, {{}, "SELECT {}(1 = 1, 'yes', 'no')"}},
    {ESqlStatement::TRUNCATE_TABLE, {{"prepare_probe"}}},
    {ESqlStatement::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS,
     {{"prepare_temporary", "groupId INT PRIMARY KEY"}}},
    {ESqlStatement::DROP_FUNCTION, {{"prepare_probe_function"}}},
    {ESqlStatement::GET_VARIABLE, {{"wait_timeout"}}},
    {ESqlStatement::INSERT_VALUES, {{"prepare_probe", "(2, 'b')"}}},
    {ESqlStatement::INSERT_LOADED_MODULE, {{"prepare_loaded_modules"}}},
    {ESqlStatement::EVENTS_TEMPTABLE_COLUMNS,
     {{"330", "260"}, "CREATE TEMPORARY TABLE prepare_events_temp ({})"}},
    {ESqlStatement::PATH_TOKENS_TEMPTABLE_COLUMNS,
     {{"330", "260"}, "CREATE TEMPORARY TABLE prepare_path_tokens ({})"}},
    {ESqlStatement::SELECT_PATH_TOKENS, {{"prepare_events_rows"}}},
    {ESqlStatement::DROP_TEMPORARY_TABLE, {{"prepare_dropped"}}},
    {ESqlStatement::SELECT_PATH_TOKEN_WEIGHTS, {{"prepare_events_rows"}}},
    {ESqlStatement::SELECT_FILE_TOKEN_MATCHES, {{"prepare_events_rows"}}},
    {ESqlStatement::SELECT_FILE_TEXT_MATCHES, {{"'[[1, \"a\"]]'", "260"}}},
    {ESqlStatement::PATH_FILE_IDS_TEMPTABLE_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_file_ids ({})"}},
    {ESqlStatement::INSERT_DISTINCT_DIRECTORIES, {{"prepare_events_rows"}}},
    {ESqlStatement::INSERT_DISTINCT_FILES, {{"prepare_events_rows"}}},
    {ESqlStatement::INSERT_NEW_DIRECTORIES_DATE, {{"1", "2"}}},
    {ESqlStatement::INSERT_NEW_FILES_DATE, {{"1", "2"}}},
    {ESqlStatement::UPDATE_TEMP_DIRECTORIES, {{"prepare_events_rows"}}},
    {ESqlStatement::INSERT_DIRECTORIES, {{"prepare_events_rows"}}},
    {ESqlStatement::UPDATE_DIRECTORIES_DATE, {{"prepare_events_rows"}}},
    {ESqlStatement::UPDATE_TEMP_FILES, {{"prepare_events_rows"}}},
    {ESqlStatement::INSERT_FILES, {{"prepare_events_rows"}}},
    {ESqlStatement::UPDATE_FILES_DATE, {{"prepare_events_rows"}}},
    {ESqlStatement::INSERT_EVENTS, {{"42", "prepare_events_rows", "0"}}},
    {ESqlStatement::EVENTS_FILE_RENAME_TEMP_COLUMNS,
     {{"330", "260"}, "CREATE TEMPORARY TABLE prepare_file_renames ({})"}},
    {ESqlStatement::INSERT_EVENTS_FILE_RENAME, {{"prepare_events_rows"}}},
    {ESqlStatement::EVENTS_PROTOCOL_COLUMNS, {{}, "CREATE TEMPORARY TABLE prepare_protocols ({})"}},
    {ESqlStatement::INSERT_PROTOCOL_EVENTS, {{"prepare_protocol_rows"}}},
    {ESqlStatement::EVENTS_DNS_TEMP_TABLE_COLUMNS, {{}, "CREATE TEMPORARY TABLE prepare_dns ({})"}},
    {ESqlStatement::DNS_REPLIES_TEMP_TABLE_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_dns_answers ({})"}},
    {ESqlStatement::INSERT_DNS_REPLIES_FROM_TEMP, {{"prepare_dns_replies"}}},
    {ESqlStatement::INSERT_EVENTS_DNS_REPLY_FROM_TEMP,
     {{"prepare_dns_rows", "prepare_dns_replies"}}},
    {ESqlStatement::EVENTS_WMI_QUERY_TEMP_TABLE_COLUMNS,
     {{"768"}, "CREATE TEMPORARY TABLE prepare_wmi_queries ({})"}},
    {ESqlStatement::FETCH_MISSING_WMI_STRING_IDS_TO_TEMP_TABLE, {{"prepare_wmi_query_rows"}}},
    {ESqlStatement::FETCH_MISSING_WMI_CLIENT_MACHINES_STRING_IDS_TO_TEMP_TABLE,
     {{"prepare_wmi_query_rows"}}},
    {ESqlStatement::INSERT_MISSING_WMI_STRINGS_FROM_TEMP_TABLE, {{"prepare_wmi_query_rows"}}},
    {ESqlStatement::INSERT_MISSING_WMI_CLIENT_MACHINES_STRINGS_FROM_TEMP_TABLE,
     {{"prepare_wmi_query_rows"}}},
    {ESqlStatement::INSERT_WMI_QUERY_EVENTS_FROM_TEMP_TABLE, {{"prepare_wmi_query_rows"}}},
    {ESqlStatement::EVENTS_BITS_JOB_ADD_FILE_TEMP_COLUMNS,
     {{"256", "330", "260"}, "CREATE TEMPORARY TABLE prepare_bits_jobs ({})"}},
    {ESqlStatement::INSERT_BITS_JOB_ADD_FILE_EVENTS, {{"prepare_bits_rows"}}},
    {ESqlStatement::REGISTRY_VALUES_TABLE_TEMP_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_registry_values ({})"}},
    {ESqlStatement::INSERT_REGISTRY_STRING_VALUES, {{"prepare_registry_rows"}}},
    {ESqlStatement::INSERT_REGISTRY_STRING_ENTRIES, {{"prepare_registry_rows"}}},
    {ESqlStatement::INSERT_REGISTRY_BINARY_VALUES, {{"prepare_registry_rows"}}},
    {ESqlStatement::INSERT_REGISTRY_BINARY_ENTRIES, {{"prepare_registry_rows"}}},
    {ESqlStatement::INSERT_REGISTRY_INTEGER_ENTRIES, {{"prepare_registry_rows"}}},
    {ESqlStatement::GET_PROCESS_CHILDREN, {{"1,2"}}},
    {ESqlStatement::ADD_PROCESS_STATISTICS_FROM_TEMP, {{"prepare_process_statistics_rows"}}},
    {ESqlStatement::ADD_PROCESS_SUBPROCESSES_FROM_TEMP, {{"prepare_process_statistics_rows"}}},
    {ESqlStatement::SELECT_EVENTS_BASIC_INFO, {{"0", "", "", "WHERE (events.eventId > 1)"}}},
    {ESqlStatement::SELECT_EVENTS_BASIC_INFO_WITH_LIMIT,
     {{"0", "", "", "", "DESC", "LIMIT 0, 10"}}},
    {ESqlStatement::SELECT_EVENTS_COUNT, {{"0", "", "", ""}}},
    {ESqlStatement::GET_PROCESSES_DATA, {{"prepare_ids"}}},
    {ESqlStatement::GET_MODULES_METADATA, {{"prepare_ids"}}},
    {ESqlStatement::GET_FILE_RENAME_EVENTS_DATA, {{"prepare_event_ids"}}},
    {ESqlStatement::GET_ADDITIONAL_MODULE_AND_FLAGS_EVENTS_DATA, {{"prepare_event_ids"}}},
    {ESqlStatement::GET_USER_INFO_EVENTS_DATA, {{"prepare_event_ids"}}},
    {ESqlStatement::GET_REGISTRY_EVENTS_DATA, {{"prepare_event_ids"}}},
    {ESqlStatement::GET_NEXT_AH_INCIDENT_BY_ID, {{"102,103", "3", "1", "13", "2,3,102", "0"}}},
    {ESqlStatement::GET_NEXT_AH_ALARM_BY_ID, {{"1", "10", "12"}}},
    {ESqlStatement::GET_WMI_QUERY_EVENTS_DATA, {{"prepare_event_ids"}}},
    {ESqlStatement::GET_ADDITIONAL_MODULE_FILE_DIR_EVENTS_DATA, {{"prepare_event_ids"}}},
    {ESqlStatement::DOES_DATABASE_EXIST, {{"'norvs'"}}},
    {ESqlStatement::SELECT_OBJECT_ID_RANGE, {{"processId", "processes"}}},
    {ESqlStatement::DETECTIONS_DETAILS_TELEMETRY, {{"7,8"}}},
    {ESqlStatement::INSERT_VALUES_INTO_ACTION_HISTORY,
     {{"(1, -1, 5, 2, 0x00000000000000000000000000000000, 0, NULL, 0, UTC_TIMESTAMP())"}}},
    {ESqlStatement::ACTION_HISTORY_VALUES_TEMPLATE,
     {{"1", "-1", "5", "2", "0x00", "0", "'a'", "0"}, "SELECT {}"}},
    {ESqlStatement::UPDATE_MODULES_SAFE_FLAG_VERSIONS, {{"7"}}},
    {ESqlStatement::UPDATE_EXCLUSIONS_VERSIONS, {{"4, 9"}}},
    {ESqlStatement::GET_MODULES_TAGS_CHANGED_IN_REVISION_RANGE, {{"0"}}},
    {ESqlStatement::RECREATE_TRANSLATION_RESOURCE_TABLE, {{"prepare_translations_staged"}}},
    {ESqlStatement::UPDATE_TRANSLATIONS, {{"prepare_translations"}}},
    {ESqlStatement::GET_COMMENTS, {{"1,2"}}},
    {ESqlStatement::GET_TOP_INCIDENT_COUNT_BY_AUTHOR, {{"1,2"}}},
    {ESqlStatement::GET_INCIDENT_GRAPH,
     {{"incidents_objects", "incident_edges", "incidents_objects"}}},
    {ESqlStatement::GET_DAILY_INCIDENTS_STATS, {{"1,2"}}},
    {ESqlStatement::SET_HVR_MAX_PROCESSED_ID, {{"1,2,3"}}},
    {ESqlStatement::GET_EXCLUSIONS_FOR_RULE_IDS, {{"1,2"}}},
    {ESqlStatement::GET_INCIDENT_GRAPH_NODES, {{"9,19,20,22,21,23,18,17", "3", "1"}}},
    {ESqlStatement::INCIDENTS_OBJECTS_TABLE_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_incident_objects ({})"}},
    {ESqlStatement::INCIDENTS_EDGES_TABLE_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_incident_edges ({})"}},
    {ESqlStatement::DELETE_ALERTS_IDS, {{"1,2"}}},
    {ESqlStatement::SELECT_ALL_FROM, {{"prepare_probe"}}},
    {ESqlStatement::GET_DB_DEBUG_INFO, {{"1,2"}}},
    {ESqlStatement::UPDATE_NOTIFICATION, {{", additional_info = ?", "4", "AND object_id = ?"}}},
    {ESqlStatement::RESOLVE_NOTIFICATIONS, {{"2", "7,8,9"}}},
    {ESqlStatement::GET_NUMBER_OF_ACCESSIBLE_ACTIVE_NOTIFICATIONS, {{"1,2"}}},
    {ESqlStatement::PURGE_ANNOUNCEMENTS_BY_PUBLIC_ID,
     {{"0x000102030405060708090A0B0C0D0E0F,0x0F0E0D0C0B0A09080706050403020100"}}},
    {ESqlStatement::CREATE_CHECK_ANCESTORS_FUNCTION,
     {{"prepare_probe_ancestors", " WHERE event_processes.moduleId = 7", "3", "1"}}},
    {ESqlStatement::ALARM_RESOLVER_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_alarm_resolution ({})"}},
    {ESqlStatement::CLIENTS_STATUS_TEMP_TABLE_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_clients_status ({})"}},
    {ESqlStatement::MODULES_STATISTICS_TEMPTABLE_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_module_statistics ({})"}},
    {ESqlStatement::UPDATE_MANY,
     {{"exclusions", "hitCount",
       " WHEN exclusionId = 3 THEN hitCount + -1 WHEN exclusionId = 4 THEN hitCount + 2",
       "exclusionId", "3,4", "enabled = 1"}}},
    {ESqlStatement::UPSERT_MODULES_STATISTICS, {{"prepare_module_statistics_rows"}}},
    {ESqlStatement::UPDATE_MODULES_STATISTICS_TEMPTABLE, {{"prepare_module_statistics_rows"}}},
    {ESqlStatement::GET_UPDATED_SEEN_AND_EXECUTED_COUNT, {{"prepare_module_statistics_rows"}}},
    {ESqlStatement::GET_PROCESS_IDS_BY_KYR_UUIDS,
     {{"(7, '2024-01-01 10:00:00', 0x00000000000000000000000000000000),"
       "(8, '2024-01-01 10:00:01', 0x0102030405060708090A0B0C0D0E0F10)"}}},
    {ESqlStatement::GET_PROCESSES_KYR_UUID_BY_ID, {{"1,2"}}},
    {ESqlStatement::GET_PROCESS_TREE_CHILD_NODES,
     {{"1,2", " ORDER BY processes.processId LIMIT 0, 10"}}},
    {ESqlStatement::GET_PROCESS_TREE_ALARM_INFO,
     {{"AND a.isGlobal = 1 AND a.isSilent = 0 ORDER BY a.eventId LIMIT 0, 5"}}},
    {ESqlStatement::GET_PROCESS_TREE_ALARM_COUNT, {{" AND isGlobal = 1 AND isSilent = 0"}}},
    {ESqlStatement::TOUCH_USERS_TABLE_TEMP_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_sid_columns ({})"}},
    {ESqlStatement::TOUCH_USERS, {{"prepare_sids"}}},
    {ESqlStatement::GET_TAGS_FOR_MODULE_BY_HASH, {{"0"}}},
    {ESqlStatement::GET_TAGS_FOR_MACHINES, {{"3"}}},
    {ESqlStatement::COPY_TAGS_TO_NEW_RULE, {{"5"}}},
    {ESqlStatement::GET_MODULES_BY_HASHES, {{"banned_hashes"}}},
    {ESqlStatement::GET_MODULE_CACHED_DATA, {{"SELECT moduleId FROM modules"}}},
    {ESqlStatement::GET_MODULE_CACHED_DATA_WITH_STATISTICS,
     {{"sha1=0x00 AND clients_group.groupId=1"}}},
    {ESqlStatement::GET_MODULE_ORIGIN_URLS_FOR_CLIENTS, {{"clients"}}},
    {ESqlStatement::GET_MODULE_ORIGIN_EMAILS_FOR_CLIENTS, {{"clients"}}},
    {ESqlStatement::GET_MODULE_ORIGIN_EXECUTABLES_FOR_CLIENTS, {{"clients"}}},
    {ESqlStatement::GET_MODULE_DROPPED_EXECUTABLES_FOR_CLIENTS, {{"clients"}}},
    {ESqlStatement::GET_MODULES_IDS_AND_NAMES, {{"SELECT moduleId FROM modules"}}},
    {ESqlStatement::MODULES_POPULARITY_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_popularity ({})"}},
    {ESqlStatement::GET_MODULES_BY_POPULARITY, {{"prepare_popularity_rows"}}},
    {ESqlStatement::UPDATE_RULES_REVISIONS, {{"1,2"}}},
    {ESqlStatement::UPDATE_BANNED_VERSIONS, {{"1,2"}}},
    {ESqlStatement::GET_MACHINE, {{"3"}}},
    {ESqlStatement::UPDATE_MACHINES_ISOLATION_STATUS,
     {{"0x000102030405060708090A0B0C0D0E0F,0x0F0E0D0C0B0A09080706050403020100"}}},
    {ESqlStatement::REMOVE_GROUP, {{"7"}}},
    {ESqlStatement::UPDATE_CLIENT_REMOVED_FLAG, {{"prepare_group_ids"}}},
    {ESqlStatement::GET_GROUPS_NAMES, {{"3,1,2", "FIELD (groupId, 3,1,2)"}}},
    {ESqlStatement::UPDATE_ACCESS_GROUPS_ON_GROUP_REMOVAL, {{"4", "5,6"}}},
    {ESqlStatement::EVENTS_THRESHOLDS_TABLE_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_thresholds ({})"}},
    {ESqlStatement::INSERT_INTO_EVENTS_THRESHOLDS_TABLE,
     {{"prepare_thresholds_rows", "prepare_subgroups"}}},
    {ESqlStatement::GET_COMPUTERS_BY_RECEIVED_EVENTS,
     {{"prepare_subgroups", "prepare_thresholds_rows"}}},
    {ESqlStatement::REMOVE_TARGETS_FOR_OBJECT, {{"4,8"}}},
    {ESqlStatement::GET_OBJECTS_FOR_TARGETS, {{"6", "7,9"}}},
    {ESqlStatement::GET_MODULE_SAFE_FLAGS_TARGETS, {{"SELECT moduleId FROM modules"}}},
    {ESqlStatement::UPDATE_EXCLUSIONS_ENABLED, {{"4,9"}}},
    {ESqlStatement::MARK_EXCLUSIONS_WITH_STATE, {{"1", "4,9"}}},
    {ESqlStatement::GET_EXCLUSION_INFO, {{" FOR UPDATE"}}},
    {ESqlStatement::GET_EXCLUSIONS_NAMES_AND_IDS, {{"4,9"}}},
    {ESqlStatement::GET_EXCLUSION_NAME_COUNTER, {{"@"}}},
    {ESqlStatement::INSERT_EXCLUSION_TO_RULE, {{"(1, 7),(1, 9)"}}},
    {ESqlStatement::UPDATE_ALARMS_PRIORITY, {{"4", "5,5"}}},
    {ESqlStatement::UPDATE_PENDING_DETECTION_EVENTS,
     {{"(0x00000000000000000000000000000001,1,0x00000000000000000000000000000001),("
       "0x00000000000000000000000000000001,0,0x00000000000000000000000000000001)"}}},
    {ESqlStatement::DELETE_PENDING_ALARMS,
     {{"(0x00000000000000000000000000000001,1,0x00000000000000000000000000000001)"}}},
    {ESqlStatement::GET_ALARMS_MALICIOUS_TARGET, {{"1,2"}}},
    {ESqlStatement::GET_ALARM_RESOLVED_INFO_BATCH, {{"1"}}},
    {ESqlStatement::NORV_CONNECT_GET_ALARMS, {{"3,7"}}},
    {ESqlStatement::NORV_CONNECT_COUNT_ALARMS, {{"3,7"}}},
    {ESqlStatement::NORV_CONNECT_GET_LATEST_ALARM_ID, {{"3,7"}}},
    {ESqlStatement::GET_DETECTION_V2_ALARMS, {{"3,7"}}},
    {ESqlStatement::GET_DETECTION_V2_ALARM_BATCH,
     {{"0x000102030405060708090A0B0C0D0E0F,0x0F0E0D0C0B0A09080706050403020100", "3,7"}}},
    {ESqlStatement::RESOLVED_UNRESOLVED_ALARMS_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_res_unres ({})"}},
    {ESqlStatement::GET_RESOLVED_UNRESOLVED_ALARMS, {{"prepare_res_unres_rows"}}},
    {ESqlStatement::UPDATE_LAST_EVENTS_FILE_DIRECTORY_IDS, {{"prepare_file_dirs", "1000000"}}},
    {ESqlStatement::GET_MOST_POPULAR_FILES, {{"prepare_file_dirs", "10"}}},
    {ESqlStatement::GET_MOST_POPULAR_DIRECTORIES, {{"prepare_file_dirs", "10"}}},
    {ESqlStatement::BUMP_MOST_POPULAR_FILES_LAST_USE_DATE, {{"1,2"}}},
    {ESqlStatement::BUMP_MOST_POPULAR_DIRECTORIES_LAST_USE_DATE, {{"1,2"}}},
    {ESqlStatement::GET_EXCLUSIONS_FOR_RULE, {{"enabled = 1 AND", "4,9"}}},
    {ESqlStatement::GET_RULE_FAMILIES_BY_GUID, {{"0x00000000000000000000000000000001"}}},
    {ESqlStatement::GET_RULES_IDS_TO_UUIDS_MAP, {{"4,9"}}},
    {ESqlStatement::GET_ACTIVE_RULE_IDS_FOR_FAMILY_IDS, {{"4,9"}}},
    {ESqlStatement::UPDATE_MODULE_FLAGS, {{""}}},
    {ESqlStatement::INSERT_TEMP_TASK_RULES, {{"prepare_task_rules", "!= 1"}}},
    {ESqlStatement::GET_RULE_MATCHING_TASK_INFO, {{"prepare_task_rules"}}},
    {ESqlStatement::INSERT_TEMP_TASK_RULE_FAMILIES, {{"prepare_task_rules", "= 0"}}},
    {ESqlStatement::GET_RESOLVE_EXCLUSIONS_TASK_RULES, {{"prepare_task_rules"}}},
    {ESqlStatement::INSERT_RESOLVE_EXCLUSIONS_TASK_TEMP_ALARMS, {{"prepare_subgroups"}}},
    {ESqlStatement::SET_RESOLVE_TASK_ID_FOR_ALARMS, {{"7,9,7"}}},
    {ESqlStatement::GET_ALARM, {{"1"}}},
    {ESqlStatement::GET_ALARMS_TRIGGER_TIME_BY_UUIDS,
     {{"0x000102030405060708090A0B0C0D0E0F,0x0F0E0D0C0B0A09080706050403020100"}}},
    {ESqlStatement::GET_ALARM_UUIDS_BY_IDS, {{"1,2"}}},
    {ESqlStatement::GET_ALARM_RELATED_OBJECTS_INFO, {{"1,2"}}},
    {ESqlStatement::GET_ALARMS_COUNT_FOR_GIVEN_PERIOD, {{"AND groupId IN(3,7)"}}},
    {ESqlStatement::GET_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD,
     {{"alarms.ruleId = ? AND (triggerTime BETWEEN ? AND ?) AND alarms.groupId IN(3,7)", "64"}}},
    {ESqlStatement::GET_WMI_QUERY_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD,
     {{"alarms.ruleId = ? AND (triggerTime BETWEEN ? AND ?) AND alarms.groupId IN(3,7)", "64"}}},
    {ESqlStatement::GET_OPEN_PROCESS_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD,
     {{"alarms.ruleId = ? AND (triggerTime BETWEEN ? AND ?) AND alarms.groupId IN(3,7)", "64"}}},
    {ESqlStatement::GET_DLL_LOAD_ALARM_EXCLUSION_PROPERTIES_FOR_GIVEN_PERIOD,
     {{"alarms.ruleId = ? AND (triggerTime BETWEEN ? AND ?) AND alarms.groupId IN(3,7)", "64"}}},
    {ESqlStatement::GET_ALARMS_EXCLUSION, {{"1,2"}}},
    {ESqlStatement::GET_SCRIPTS_EXCLUSION, {{"1,2"}}},
    {ESqlStatement::GET_SCRIPT_RULE, {{"2"}}},
    {ESqlStatement::GET_ALARMS_NAMES, {{"1,2"}}},
    {ESqlStatement::GET_ALARMS_SOURCE_INFO, {{"1,2"}}},
    // The value list follows the statement's text.
    {ESqlStatement::SEARCH_ADVANCED_INSERT, {{}, "{} (1, 3, 8)"}},
    {ESqlStatement::SEARCH_COMPUTERS_BY_NAME, {{"@"}}},
    {ESqlStatement::SEARCH_EXECUTABLES_BY_NAME, {{"@"}}},
    {ESqlStatement::SEARCH_ALARMS_BY_RULENAME, {{"@"}}},
    {ESqlStatement::SEARCH_ACTIONS_BY_JOINED_DIRECTORY_FILE, {{"@"}}},
    {ESqlStatement::SEARCH_ACTIONS_BY_JOINED_MOUNTPOINT_DIRECTORY_FILE, {{"@"}}},
    {ESqlStatement::SEARCH_ACTIONS_BY_JOINED_MOUNTPOINT_DIRECTORY, {{"@"}}},
    {ESqlStatement::GET_RULES_UUIDS_BY_IDS, {{"3,12"}}},
    {ESqlStatement::GET_RULE_IDS_BY_UUIDS, {{"0x00000000000000000000000000000001"}}},
    {ESqlStatement::GET_ALL_RULE_IDS_BY_FAMILY_IDS, {{"3,12"}}},
    {ESqlStatement::INSERT_VALUES_INTO_MITRE_TECHNIQUES, {{"('T1059','Shell'),('T1003','')"}}},
    {ESqlStatement::GET_MITRE_TECHNIQUES_FOR_DETECTIONS, {{"0x00000000000000000000000000000001"}}},
    {ESqlStatement::INSERT_LEARNING_MODE_COMPUTERS, {{"(1),(2)"}}},
    {ESqlStatement::LAST_DAY_NOISY_CLIENTS_COLUMNS,
     {{}, "CREATE TEMPORARY TABLE prepare_noisy_clients_columns ({})"}},
    {ESqlStatement::LAST_DAY_NOISY_CLIENTS_UPDATE, {{"prepare_noisy_clients", "0.5", "10"}}},
    {ESqlStatement::LAST_DAY_NOISY_CLIENTS_LIST, {{"prepare_noisy_clients"}}},
    {ESqlStatement::LAST_DAY_NOISY_CLIENTS_MODULES_AND_EVENTS_STATS,
     {{"prepare_noisy_clients", "0.25"}}},
    {ESqlStatement::GET_RULE_INFO, {{"5"}}},
    {ESqlStatement::GET_RULES_BASIC_INFO, {{"3,12"}}},
    {ESqlStatement::INSERT_VALUES_INTO_RULE_LOCALIZATION,
     {{"(0x00000000000000000000000000000001,4,0,'Shell'),(0x00000000000000000000000000000001,0,1,''"
       ")"}}},
    {ESqlStatement::INSERT_UPDATE_RULE_TAGS_LOCALIZATION, {{"(3,1,'Lateral'),(4,1,'')"}}},
    {ESqlStatement::GET_PROCESSES_FOR_KYR_INCIDENT_CONTEXT, {{"3,1,2"}}},
    {ESqlStatement::GET_ALARMS_FOR_KYR_INCIDENT_CONTEXT,
     {{"0x00000000000000000000000000000001,0x00000000000000000000000000000002"}}},
    {ESqlStatement::CLEAR_PROCESS_END, {{"3,12"}}},
};

// Texts that MariaDB runs only as plain statements, never prepared; each is run against the
// server by its own suite (BULK_INSERT: MySQLBulkLoadOnMariaDbTest.cpp).
const std::set<ESqlStatement> kPlainOnlyStatements = {ESqlStatement::BULK_INSERT};

std::string preparable(const SqlStatement& statement) {
    const auto form = kPrepareForms.find(statement.id);
    if (form == kPrepareForms.end()) {
        return statement.text;
    }
    fmt::dynamic_format_arg_store<fmt::format_context> arguments;
    for (const std::string& argument : form->second.arguments) {
        arguments.push_back(argument);
    }
    const std::string formatted = fmt::vformat(statement.text, arguments);
    return fmt::format(fmt::runtime(form->second.statement), formatted);
}

// MySQL's literal of `text` on one line of a script.
std::string scriptLiteral(const std::string& text) {
    std::string literal = test_support::mySqlStringLiteral(text, '\'');
    std::string oneLine;
    for (const char c : literal) {
        if (c == '\n') {
            oneLine += "\\n";
        } else if (c == '\r') {
            oneLine += "\\r";
        } else {
            oneLine += c;
        }
    }
    return oneLine;
}

// The suite's own tables, beside the project's schema.
constexpr const char* kPrepareSchema = R"(
CREATE TABLE prepare_probe (id INT PRIMARY KEY, name VARCHAR(64));
CREATE TABLE prepare_task_rules (ruleId INT, ruleFamilyId INT);
CREATE PROCEDURE prepare_probe_procedure(x INT) SELECT x;
CREATE TABLE prepare_ids (id INT PRIMARY KEY, processId BIGINT, moduleId BIGINT);
CREATE TABLE prepare_event_ids (id INT PRIMARY KEY, eventId BIGINT, processId BIGINT);
CREATE TABLE prepare_module_statistics_rows LIKE modules_statistics;
CREATE TABLE clients_status_tmp (clientId INT PRIMARY KEY, lastEventTime DATETIME,
  firstStampTime DATETIME, secondStampTime DATETIME, counter BIGINT, firstValue INT,
  secondValue INT, thirdValue INT);
CREATE TABLE last_used_cmdlines_temp (cmdLineId BIGINT NOT NULL, lastUsed DATE NOT NULL);
CREATE TABLE processesToUpdate_temp (processId BIGINT, lastused DATE);
CREATE TABLE prepare_process_statistics_rows (processId BIGINT NOT NULL PRIMARY KEY,
  connections BIGINT NOT NULL, trafficSize BIGINT NOT NULL, trafficInterval BIGINT NOT NULL,
  files BIGINT NOT NULL, registry BIGINT NOT NULL, exeDrops BIGINT NOT NULL,
  subprocesses BIGINT NOT NULL);
CREATE TABLE prepare_events_rows (eventId BIGINT NOT NULL, timestamp DATETIME NOT NULL,
  opcode TINYINT UNSIGNED NOT NULL, mountpoint SMALLINT NULL,
  dirName VARCHAR(330) CHARACTER SET utf8mb4 NULL, dirId BIGINT NULL, dirKnown TINYINT NULL,
  fileName VARCHAR(260) CHARACTER SET utf8mb4 NULL, fileId BIGINT NULL, fileKnown TINYINT NULL,
  kindByte TINYINT UNSIGNED NULL, smallValue INT UNSIGNED NULL, process BIGINT NULL,
  targetProcess BIGINT NULL);
CREATE TABLE prepare_protocol_rows (eventId BIGINT NOT NULL, timestamp DATETIME NOT NULL,
  protocolId INT NOT NULL, inbound TINYINT NULL);
CREATE TABLE prepare_dns_rows (eventId BIGINT NOT NULL, replyOrder SMALLINT UNSIGNED NOT NULL,
  replyKey INT NOT NULL);
CREATE TABLE prepare_dns_replies (replyKey INT NOT NULL PRIMARY KEY,
  replyType INT UNSIGNED NOT NULL, reply VARCHAR(4000) CHARACTER SET utf8mb4 NOT NULL);
CREATE TABLE prepare_wmi_query_rows (eventId BIGINT NOT NULL PRIMARY KEY,
  timestamp DATETIME NOT NULL, query VARCHAR(768) CHARACTER SET utf8mb4 NOT NULL,
  isLocal TINYINT NOT NULL, clientMachineFQDN VARCHAR(768) CHARACTER SET utf8mb4 NOT NULL,
  clientProcessId BIGINT NULL, clientMachineId BIGINT NULL);
CREATE TABLE prepare_bits_rows (eventId BIGINT NOT NULL PRIMARY KEY, timestamp DATETIME NOT NULL,
  ownerId INT NULL, jobTitle VARCHAR(256) CHARACTER SET utf8mb4 NOT NULL,
  fileCount BIGINT NOT NULL, mountpoint INT NULL, dirName VARCHAR(330) CHARACTER SET utf8mb4 NULL,
  dirId BIGINT NULL, dirKnown TINYINT NULL, fileName VARCHAR(260) CHARACTER SET utf8mb4 NULL,
  fileId BIGINT NULL, fileKnown TINYINT NULL);
CREATE TABLE prepare_registry_rows (eventId BIGINT NOT NULL, timestamp DATETIME NOT NULL,
  integerValue BIGINT NULL, stringValue VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  binaryValue VARBINARY(255) NULL);
CREATE TABLE prepare_loaded_modules (moduleId BIGINT NOT NULL, fileId INT NOT NULL,
  dirId INT NOT NULL, mountPoint INT NOT NULL, processId BIGINT NOT NULL);
CREATE TABLE prepare_translations LIKE translation_resources;
CREATE TABLE prepare_sids (sid VARCHAR(184) NOT NULL);
CREATE TABLE tmp_alarms_resolution_changed (alarmId INT NOT NULL PRIMARY KEY);
CREATE TABLE tmp_alarms_global (alarm_id BIGINT PRIMARY KEY);
CREATE TABLE prepare_popularity_rows (networkPopularity INT, nimbraPopularity INT,
  moduleCount INT);
CREATE TABLE prepare_group_ids (group_id INT PRIMARY KEY);
CREATE TABLE prepare_subgroups (groupId INT PRIMARY KEY);
CREATE TABLE prepare_res_unres_rows (resolvedAlarms INT UNSIGNED NOT NULL,
  unresolvedAlarms INT UNSIGNED NOT NULL, computersCount INT UNSIGNED NOT NULL);
CREATE TABLE prepare_file_dirs (fileId BIGINT, dirId BIGINT);
CREATE TABLE prepare_noisy_clients (clientId INT NOT NULL PRIMARY KEY,
  eventCount BIGINT UNSIGNED NOT NULL, ratio FLOAT NOT NULL);
CREATE TABLE prepare_thresholds_rows (binIndex INT NOT NULL PRIMARY KEY,
  eventsRate INT UNSIGNED NOT NULL, receivedLower BIGINT NOT NULL, receivedUpper BIGINT NOT NULL,
  storedLower BIGINT NOT NULL, storedUpper BIGINT NOT NULL);
)";

class ProjectStatementsOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema("norvs", kPrepareSchema); }
};

TEST_F(ProjectStatementsOnMariaDb, EveryMySqlTextPrepares) {
    const SqlStatementsHandler handler(EDbmsType::MySql, projectStatementsFolder());
    // One line per statement, so that the client's "at line N" names the statement.
    std::vector<std::string> lineNames;
    std::string script;
    for (std::int32_t value = kFirstStoredSqlStatement; value <= kLastStoredSqlStatement; ++value) {
        const SqlStatement& statement = handler.getStatement(static_cast<ESqlStatement>(value));
        if (statement.text.empty() || kPlainOnlyStatements.count(statement.id) != 0) {
            continue;
        }
        std::string text;
        try {
            text = preparable(statement);
        } catch (const std::exception& error) {
            ADD_FAILURE() << sqlStatementName(statement.id) << ": " << error.what()
                          << " (a text with slots needs its arguments in kPrepareForms)";
            continue;
        }
        script +=
            fmt::format("PREPARE probe FROM {}; DEALLOCATE PREPARE probe;\n", scriptLiteral(text));
        lineNames.emplace_back(sqlStatementName(statement.id));
    }
    ASSERT_FALSE(lineNames.empty());
    try {
        server_->run(script, "norvs");
    } catch (const std::exception& error) {
        std::smatch line;
        const std::string message = error.what();
        std::string name = "?";
        if (std::regex_search(message, line, std::regex("at line ([0-9]+)"))) {
            const auto number = std::stoul(line[1].str());
            name = number >= 1 && number <= lineNames.size() ? lineNames[number - 1] : name;
        }
        ADD_FAILURE() << name << " does not prepare: " << message;
    }
}

// The data layer empties its temporary tables inside the transactions it runs; an emptying that
// committed on its own would make the transaction's earlier work permanent even when it then
// rolls back (a TRUNCATE of a temporary table does so on MariaDB).
TEST_F(ProjectStatementsOnMariaDb, EmptyingATemporaryTableKeepsTheTransactionOpen) {
    const SqlStatementsHandler handler(EDbmsType::MySql, projectStatementsFolder());
    const std::string script = fmt::format(
        "{};\nSTART TRANSACTION;\nINSERT INTO prepare_probe VALUES (42, 'rolled back');\n"
        "INSERT INTO emptied VALUES (1);\n{};\nROLLBACK;\n"
        "SELECT COUNT(*) FROM prepare_probe WHERE id = 42;\n",
        formatStatement(&handler, ESqlStatement::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS, "emptied",
                        "id INT")
            .text,
        formatStatement(&handler, ESqlStatement::TRUNCATE_TABLE, "emptied").text);
    const auto rows = server_->run(script, "norvs");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], std::vector<std::string>{"0"});
}

}  // namespace
