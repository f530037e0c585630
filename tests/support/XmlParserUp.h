// Brings the memory pools and the XML parser component up for one test and
// takes them down again, so every test starts with no parser left over.
#pragma once

#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

namespace rts::test {

struct XmlParserUp {
    PF_CmpHookFunction pools = nullptr;
    PF_CmpHookFunction xml = nullptr;

    // False when the component's entry fails.
    bool Up()
    {
        CmpEntryInfo poolInfo{};
        CmpMemPool__Entry(&poolInfo);
        pools = poolInfo.pfHookFunction;
        pools(CH_INIT_SYSTEM, 0, 0);
        CmpEntryInfo info{};
        if (CmpXMLParser__Entry(&info) != ERR_OK)
            return false;
        xml = info.pfHookFunction;
        xml(CH_INIT2, 0, 0);
        return true;
    }
    void Down()
    {
        if (xml != nullptr)
            xml(CH_EXIT2, 0, 0);
        if (pools != nullptr) {
            pools(CH_EXIT, 0, 0);
            pools(CH_EXIT_SYSTEM, 0, 0);
        }
    }
};

} // namespace rts::test
