/*
 * Builds a TsEngine per stream; the caller owns the returned object.
 */
#include "outputs/ts/TsEngines.h"

#include "outputs/ts/TsEngine.h"

ITsEngine* TsEngines::createTsEngine(ClientBroadcastStream& source) {
    return new TsEngine(source, m_segmentMs, m_makeSegmentSink);
}
