// SymbolFileBuilder: a small XML symbol configuration file for tests that
// need symbols without a controller (simple types and variables at the top
// level, the format the symbol configuration parser reads).
//
//   rts::test::SymbolFileBuilder b;
//   b.Type("T_INT", "INT", 2).Var("Prg.x", "T_INT");
//   b.WriteTo(dir / "App.xml");
#pragma once

#include <fstream>
#include <string>

namespace rts::test {

class SymbolFileBuilder {
  public:
    // A simple type: its name in the file, IEC name (INT, STRING(80), ...) and size in bytes.
    SymbolFileBuilder& Type(const std::string& name, const std::string& iecName, unsigned size, unsigned swap = 0)
    {
        types_ += "<TypeSimple name=\"" + name + "\" size=\"" + std::to_string(size) + "\" swapsize=\"" +
                  std::to_string(swap) + "\" typeclass=\"Userdef\" iecname=\"" + iecName + "\"/>";
        return *this;
    }
    // A variable of a type given by Type; offsets do not matter in simulation mode.
    SymbolFileBuilder& Var(const std::string& name, const std::string& type, unsigned offset = 0,
                           const std::string& access = "ReadWrite", unsigned area = 4)
    {
        nodes_ += "<Node name=\"" + name + "\" type=\"" + type + "\" access=\"" + access + "\" area=\"" +
                  std::to_string(area) + "\" offset=\"" + std::to_string(offset) + "\"/>";
        return *this;
    }
    SymbolFileBuilder& AppName(const std::string& name)
    {
        app_ = name;
        return *this;
    }
    // The application's data identity as the file states it ("{8-8-8-8}" or 8-4-4-4-12).
    SymbolFileBuilder& DataGuid(const std::string& text)
    {
        guid_ = text;
        return *this;
    }

    std::string Text() const
    {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration><Header><ProjectInfo appname=\"" +
               app_ + "\"" + (guid_.empty() ? std::string() : " dataguid=\"" + guid_ + "\"") + "/></Header><TypeList>" + types_ + "</TypeList><NodeList>" + nodes_ +
               "</NodeList></Symbolconfiguration>\n";
    }
    // False when the file cannot be written.
    bool WriteTo(const std::string& path) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << Text();
        return static_cast<bool>(out);
    }

  private:
    std::string types_;
    std::string nodes_;
    std::string app_ = "App";
    std::string guid_;
};

} // namespace rts::test
