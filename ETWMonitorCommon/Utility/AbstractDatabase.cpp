#include "ETWMonitorCommon/Utility/AbstractDatabase.h"

namespace utils::levelDb {

const leveldb::Comparator* bytewiseComparator() {
    return leveldb::BytewiseComparator();
}

}  // namespace utils::levelDb
