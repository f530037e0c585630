// File and file-stream modes of the binary-tag writer and reader.
#include "comm/CmpBinTagUtil/CmpBinTagUtilInternal.h"

RTS_RESULT BTagWriterFileInit(BTagWriter*, RTS_HANDLE) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagWriterFileInit2(BTagWriter*, const char*) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagWriterFileStreamInit(BTagWriter*, RTS_HANDLE) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagWriterFileStreamInit2(BTagWriter*, RTS_HANDLE, BTagFlushCallback, void*) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagReaderFileInit(BTagReader*, RTS_UI8*, RTS_UI32, RTS_HANDLE) { return ERR_NOT_IMPLEMENTED; }

namespace btag {
RTS_RESULT BTagFileStartService(BTagWriter*, const BTagServiceHeader*) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagFileStartTag(BTagWriter*, RTS_UI32, RTS_UI32, RTS_UI32, bool) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagFileAppend(BTagWriter*, const void*, RTS_UI32) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagFileRestoreSavepoint(BTagWriter*, const BTagWriterSavepoint*) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagFileFinishService(BTagWriter*) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagStreamFlush(BTagWriter*, const RTS_UI8*, RTS_UI32) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagFileReaderMoveNext(BTagReader*, RTS_I32*) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagFileReaderSkip(BTagReader*) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagFileReaderContent(BTagReader*, RTS_UI8**, RTS_UI32*) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT BTagFileReaderRestore(BTagReader*, const BTagReaderSavepoint*) { return ERR_NOT_IMPLEMENTED; }
} // namespace btag
