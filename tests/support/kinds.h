// The scan manual page's table of failure kinds, read from the page itself,
// and the matching of a message against its rows: the tests check every
// failure the scan gives against what the page says of it.
#pragma once

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bspfile.h"

// Every kind a failure record can have.
inline const std::vector<std::string> kFailureKinds = {
    "open",      "not-regular", "too-large", "too-short", "version", "lump-size", "lump-bounds",
    "textures",  "memory",      "read",      "name",      "folder",  "worker",    "reference", "archive",
};

// One piece of a message's form: fixed text, or a part that varies (a
// placeholder, named as the page names it in italics).
struct FormPart {
    bool varies;
    std::string text;
};

// One message form of the page and the kind it has.
struct KindRow {
    std::string kind;
    std::vector<FormPart> parts;
};

// The text of a groff word or quoted argument, its escapes resolved.
inline std::string Unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == '-' || c == '.')
            out += c;
        else if (c == 'e')
            out += '\\';
        else if (c == '&')
            continue;
        else if (c == '(' && s.compare(i + 1, 2, "aq") == 0)
            out += '\'', i += 2;
        else if (c == '(' && s.compare(i + 1, 2, "dq") == 0)
            out += '"', i += 2;
        else
            throw std::runtime_error("an escape the table's reader does not know: " + s);
    }
    return out;
}

// The arguments of a macro line after its name: quoted strings or words.
inline std::vector<std::string> MacroArguments(const std::string &line)
{
    std::vector<std::string> args;
    size_t i = line.find(' ');
    while (i != std::string::npos && i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            i++;
        if (i == line.size())
            break;
        size_t end;
        if (line[i] == '"') {
            end = line.find('"', i + 1);
            if (end == std::string::npos)
                throw std::runtime_error("an open quote: " + line);
            args.push_back(Unescape(line.substr(i + 1, end - i - 1)));
            end++;
        } else {
            end = line.find(' ', i);
            if (end == std::string::npos)
                end = line.size();
            args.push_back(Unescape(line.substr(i, end - i)));
        }
        i = end;
    }
    return args;
}

// The rows between the page's "kinds begin" and "kinds end" comments: each
// item is .TP, ".B kind", then its message lines (.BI and .IB alternate
// fixed text and placeholders, a quoted .B is fixed text alone).
inline std::vector<KindRow> ReadKindTable(const std::string &page)
{
    std::ifstream in(page);
    if (!in)
        throw std::runtime_error("cannot read " + page);
    std::vector<KindRow> rows;
    std::string line, kind;
    bool inside = false, expectKind = false;
    while (std::getline(in, line)) {
        if (line == ".\\\" kinds begin") {
            inside = true;
            continue;
        }
        if (line == ".\\\" kinds end")
            break;
        if (!inside)
            continue;
        if (line == ".TP") {
            expectKind = true;
            continue;
        }
        if (expectKind) {
            if (line.rfind(".B ", 0) != 0)
                throw std::runtime_error("an item without its kind: " + line);
            kind = Unescape(line.substr(3));
            expectKind = false;
            continue;
        }
        bool bi = line.rfind(".BI ", 0) == 0, ib = line.rfind(".IB ", 0) == 0;
        bool b = line.rfind(".B \"", 0) == 0;
        if (!bi && !ib && !b)
            continue;  // the item's sentence
        KindRow row{kind, {}};
        std::vector<std::string> args = MacroArguments(line);
        for (size_t i = 0; i < args.size(); i++) {
            bool varies = b ? false : ((i % 2 == 1) == bi);
            if (b && !row.parts.empty())
                row.parts.back().text += " " + args[i];
            else
                row.parts.push_back({varies, args[i]});
        }
        rows.push_back(row);
    }
    if (rows.empty())
        throw std::runtime_error("no table of kinds in " + page);
    return rows;
}

// Whether text[at, end) can stand for the placeholder: the failure's path
// for "file" (a map's or an archive's) or "folder" (a folder's); a number
// for "n", "m" and "index"; a lump's name for "lump"; any text for the rest.
inline bool Fills(const std::string &placeholder, const std::string &text, const std::string &path, bool folder)
{
    if (placeholder == "file")
        return !folder && text == path;
    if (placeholder == "folder")
        return folder && text == path;
    if (placeholder == "n" || placeholder == "m" || placeholder == "index") {
        size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
        if (i == text.size())
            return false;
        for (; i < text.size(); i++)
            if (!isdigit(static_cast<unsigned char>(text[i])))
                return false;
        return true;
    }
    if (placeholder == "lump") {
        for (const lumpinfo_t &info : lumpinfo)
            if (text == info.name)
                return true;
        return false;
    }
    if (placeholder == "reason" || placeholder == "signal" || placeholder == "problem" || placeholder == "member")
        return !text.empty();
    throw std::runtime_error("a placeholder the table's reader does not know: " + placeholder);
}

// Whether message[at, ...) is of the parts from part on.
// NOLINTNEXTLINE(misc-no-recursion): one level for each part of a form, a handful
inline bool MatchesFrom(const std::vector<FormPart> &parts, size_t part, const std::string &message, size_t at,
                        const std::string &path, bool folder)
{
    if (part == parts.size())
        return at == message.size();
    const FormPart &p = parts[part];
    if (!p.varies)
        return message.compare(at, p.text.size(), p.text) == 0 &&
               MatchesFrom(parts, part + 1, message, at + p.text.size(), path, folder);
    for (size_t end = at + 1; end <= message.size(); end++)
        if (Fills(p.text, message.substr(at, end - at), path, folder) &&
            MatchesFrom(parts, part + 1, message, end, path, folder))
            return true;
    return false;
}

// Whether the message is of the row's form, for a failure of path (a
// folder's when folder is set).
inline bool RowMatches(const KindRow &row, const std::string &message, const std::string &path, bool folder)
{
    return MatchesFrom(row.parts, 0, message, 0, path, folder);
}

// The rows the message is of; a sound table has exactly one for each.
inline std::vector<const KindRow *> RowsOf(const std::vector<KindRow> &rows, const std::string &message,
                                           const std::string &path, bool folder)
{
    std::vector<const KindRow *> found;
    for (const KindRow &row : rows)
        if (RowMatches(row, message, path, folder))
            found.push_back(&row);
    return found;
}

// The row's form in printf's words, placeholders as "%": for comparing the
// page with the scan's own table.
inline std::string FormOf(const KindRow &row)
{
    std::string form;
    for (const FormPart &p : row.parts)
        form += p.varies ? "%" : p.text;
    return form;
}
