/*
 * Keeps the current output stream and counts every switch, even to the same address; finish
 * tolerates a null stream.
 */
#include "ETWMonitorCommon/eventlog/StreamWriter.h"

#include <iostream>

StreamWriter::StreamWriter() : output(&std::cout) {}

bool StreamWriter::finish() {
    if (output != nullptr) {
        output->flush();
    }
    return true;
}

void StreamWriter::setOutputStream(std::ostream* stream) {
    output = stream;
    ++outputGeneration_;
}
