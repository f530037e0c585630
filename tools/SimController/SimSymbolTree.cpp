// The symbol trees of the simulated controller: the generated models of the
// settings intVars and modelSymbols, and the symbol-tree fixture.
#include "SimServices.h"

namespace simctl {

namespace {

// Node ids of the scalar types. They key the type map and are what variables, array elements and
// structure members refer to, so they must differ from the ids of the arrays and structures added
// beside them.
constexpr uint32_t kInt = 107, kDint = 108, kReal = 114, kBool = 100;

void ScalarTypes(std::map<uint32_t, TypeDesc>& t)
{
    t[kBool] = TypeDesc{kClassBool, 1, 0, {}, {}};
    t[kInt] = TypeDesc{kClassInt, 2, 0, {}, {}};
    t[kDint] = TypeDesc{kClassDint, 4, 0, {}, {}};
    t[kReal] = TypeDesc{kClassReal, 4, 0, {}, {}};
}

// Makes a variable whose value buffer holds exactly size zero bytes. Range checks elsewhere
// compare against size and then index the buffer, so the two must stay equal.
Variable Var(const std::string& node, const std::string& name, uint32_t cls, uint32_t size, uint32_t typeNode)
{
    Variable v{name, cls, size, typeNode, 3, 0, Bytes(size, 0)};
    v.node = node;
    return v;
}

} // namespace

// Builds the model from two settings that may be combined: intVars plain INTs in node GVL, then a
// mix worth exactly modelSymbols records in GVL0, GVL1 and so on. The number in the node name
// keeps the two groups apart.
void Services::BuildGenerated()
{
    std::vector<Variable> vars;
    std::map<uint32_t, TypeDesc> types;
    ScalarTypes(types);
    for (uint32_t i = 0; i < cfg_.intVars; ++i)
        vars.push_back(Var("GVL", "i" + std::to_string(i), kClassInt, 2, kInt));
    if (cfg_.modelSymbols != 0) {
        // a realistic mix; the records each variable gives once expanded:
        //   scalars 1, ARRAY [0..9] OF INT 11, a structure 8 (x, y, a and a's four elements),
        //   ARRAY [1..2, 0..1] OF ST 33, ARRAY [0..1, 0..1, 0..1] OF BOOL 9
        types[400] = TypeDesc{kClassArray, 20, kInt, {{0, 9}}, {}};
        types[402] = TypeDesc{kClassArray, 16, kDint, {{0, 3}}, {}};
        // Offsets are in bytes: x fills 0 and 1, two bytes stay unused so that y starts at 4, and
        // a runs from 8 to 23, which makes 24.
        types[401] = TypeDesc{kClassStruct, 24, 0, {}, {{"x", kClassInt, 2, kInt, 0, 0}, {"y", kClassReal, 4, kReal, 0, 4},
                                                        {"a", kClassArray, 16, 402, 0, 8}}};
        types[403] = TypeDesc{kClassArray, 96, 401, {{1, 2}, {0, 1}}, {}};
        types[404] = TypeDesc{kClassArray, 8, kBool, {{0, 1}, {0, 1}, {0, 1}}, {}};
        struct Kind {
            uint32_t cls, size, node, records;
        };
        static const Kind kCycle[] = {{kClassInt, 2, kInt, 1},    {kClassDint, 4, kDint, 1}, {kClassReal, 4, kReal, 1},
                                      {kClassBool, 1, kBool, 1},  {kClassInt, 2, kInt, 1},   {kClassDint, 4, kDint, 1},
                                      {kClassArray, 20, 400, 11}, {kClassStruct, 24, 401, 8}, {kClassArray, 96, 403, 33},
                                      {kClassArray, 8, 404, 9}};
        uint32_t left = cfg_.modelSymbols, n = 0;
        // Goes round the kinds until the records are used up; a full round takes 67. modelSymbols
        // counts records, not variables.
        for (size_t k = 0; left > 0; k = (k + 1) % (sizeof(kCycle) / sizeof(kCycle[0]))) {
            const Kind& kind = kCycle[k];
            // A kind that needs more records than are left is replaced by an INT, which costs one,
            // so the total comes out exact and left never wraps below 0. With modelSymbols 10 the
            // six scalars leave 4, too few for the array of 11 or any kind after it, and four INTs
            // finish the model.
            const Kind use = kind.records <= left ? kind : Kind{kClassInt, 2, kInt, 1};
            // 500 variables to a node: v499 is in GVL0 and v500 in GVL1.
            vars.push_back(Var("GVL" + std::to_string(n / 500), "v" + std::to_string(n), use.cls, use.size, use.node));
            left -= use.records;
            ++n;
        }
    }
    for (size_t k = 0; k < vars.size(); ++k)
        vars[k].area = uint32_t(k) + 1; // an area of its own, for definitions by address
    SetModel(std::move(vars), std::move(types));
}

void Services::LoadSymbolTree()
{
    std::map<uint32_t, TypeDesc> t;
    ScalarTypes(t);
    t[200] = TypeDesc{kClassArray, 6, kInt, {{1, 3}}, {}};                       // ARRAY [1..3] OF INT
    t[201] = TypeDesc{kClassArray, 16, kDint, {{0, 1}, {1, 2}}, {}};             // ARRAY [0..1, 1..2] OF DINT
    t[202] = TypeDesc{kClassArray, 8, kBool, {{0, 1}, {0, 1}, {-1, 0}}, {}};     // ARRAY [0..1, 0..1, -1..0] OF BOOL
    t[203] = TypeDesc{kClassArray, 32, kInt, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, {}}; // four dimensions
    // The members fill 8 bytes, but the last value sets a stride of 10, so elements of an array of
    // this structure lie 10 bytes apart.
    t[300] = TypeDesc{kClassStruct, 8, 0, {}, {{"m", kClassInt, 2, kInt, 5, 0}, {"arr", kClassArray, 6, 200, 5, 2}}, 10};
    // Two elements at the stride of 10 give 20 bytes, not 16; the second one starts at byte 10.
    t[204] = TypeDesc{kClassArray, 20, 300, {{0, 1}}, {}};                       // ARRAY [0..1] OF the structure
    std::vector<Variable> v;
    auto add = [&](const std::string& node, const std::string& name, uint32_t cls, uint32_t size, uint32_t type,
                   uint32_t area = 0, uint32_t flags = 0) {
        v.push_back(Var(node, name, cls, size, type));
        v.back().area = area;
        v.back().flags = flags;
    };
    add("PLC_PRG", "iVar", kClassInt, 2, kInt, 1, 1);
    add("PLC_PRG", "X", kClassArray, 6, 200, 2);
    add("PLC_PRG", "M2", kClassArray, 16, 201);
    add("PLC_PRG", "M3", kClassArray, 8, 202);
    add("PLC_PRG", "M4", kClassArray, 32, 203);
    add("PLC_PRG", "S", kClassStruct, 8, 300, 3);
    add("PLC_PRG", "AS", kClassArray, 20, 204, 4);
    // Same node and name twice with different types, so the full name alone does not tell these
    // two apart.
    add("PLC_PRG", "dup", kClassDint, 4, kDint);
    add("PLC_PRG", "dup", kClassReal, 4, kReal);
    // These two names differ only in case, and their types differ too.
    add("PLC_PRG", "Mixed", kClassInt, 2, kInt);
    add("PLC_PRG", "MIXED", kClassDint, 4, kDint);
    add("PLC_PRG.Inner.Deep", "d", kClassDint, 4, kDint);
    add("GVL", "g", kClassBool, 1, kBool);
    SetModel(std::move(v), std::move(t));
}

} // namespace simctl
