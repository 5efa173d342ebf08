// The reader of the hash fixture (tests/data/hash/hash_vectors.txt) and its inputs, shared
// with the tests of the hash primitives, so that the classes above them are held to the same
// digests. Compiled into this executable through this file: the tests folder's other target
// compiles the source inside a unity unit, which marks it as a header for every target here.
#include "ETWMonitorCommon/Utility/HashTestSupport.cpp"
