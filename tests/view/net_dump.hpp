/*
 * Turns a Net into text, one line per item: the columns first, then edges, flows, instances and
 * holds, each in the order the Net stores them, so a change in order or in any printed field shows
 * up as a changed line. show_at and show_list write endpoints and index lists, and other tests
 * reuse them on their own. With `full` off, dump leaves out the descriptive fields, so a
 * structural comparison does not depend on titles, captions, work, modes or flow notes' timings.
 */
#pragma once
// A stable text form of a deployment graph for the tests: one line per column, edge, flow,
// instance and hold, so that a failing comparison shows what moved.

#include <string>

#include "view/deployment/net.hpp"

namespace vorn::view::deployment::testing {

// A client or exit end prints as a bare word; a column end prints as "n" plus its index, so column
// 3 gives "n3". The "?" after the switch covers a kind value outside the three cases.
inline std::string show_at(const At& a) {
    switch (a.kind()) {
    case At::Kind::Client: return "client";
    case At::Kind::Exit: return "exit";
    // The Node case dereferences column() without a check, so a Node end is taken to always carry
    // a column.
    case At::Kind::Node: return "n" + std::to_string(*a.column());
    }
    return "?";
}

// Writes the values space-separated in brackets: {2, 0} gives "[2 0]", and an empty list gives
// "[]".
inline std::string show_list(const std::vector<std::uint64_t>& xs) {
    std::string out = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) out += (i ? " " : "") + std::to_string(xs[i]);
    return out + "]";
}

// `full` adds each column's title, caption, work and modes, and each flow's note.
inline std::string dump(const Net& net, bool full = false) {
    std::string out;
    for (std::size_t i = 0; i < net.nodes.size(); ++i) {
        const Node& n = net.nodes[i];
        out += "node " + std::to_string(i) + " " + n.label + " kind " + std::to_string(int(n.kind));
        if (n.stage) out += " stage " + std::to_string(*n.stage);
        out += " held " + show_list(n.held);
        if (full) {
            if (!n.title.empty()) out += " title '" + n.title + "'";
            if (n.caption) out += " caption '" + *n.caption + "'";
            if (!n.work.empty()) out += " work '" + n.work.str() + "'";
            if (!n.modes.empty()) {
                std::vector<std::uint64_t> modes;
                for (auto m : n.modes) modes.push_back(std::uint64_t(m));
                out += " modes " + show_list(modes);
            }
        }
        out += "\n";
    }
    for (const Edge& e : net.edges) {
        out += "edge " + show_at(e.from) + " -> " + show_at(e.to);
        if (e.label) out += " '" + *e.label + "'";
        if (e.back) out += " back";
        if (e.route) out += " route";
        out += "\n";
    }
    for (std::size_t i = 0; i < net.flow_spans.size(); ++i) {
        out += "flow " + show_list(net.flow_spans[i]);
        // There may be fewer notes than spans; a span past the last note prints without posters.
        if (i < net.flow_notes.size()) {
            const FlowNote& note = net.flow_notes[i];
            out += " posters " + show_list(note.posters);
            if (full) {
                for (const auto& l : note.latencies) out += " '" + l + "'";
                if (note.released) out += " released " + *note.released;
                if (note.loaded) out += " loaded " + *note.loaded;
                if (note.mixed) out += " mixed";
            }
        }
        out += "\n";
    }
    for (const Instance& in : net.instances) {
        out += "instance " + in.name + " nodes " + show_list(in.nodes) + " pools " + show_list(in.pools);
        if (in.members_only) out += " members";
        out += "\n";
    }
    for (const HoldSpan& h : net.holds) {
        out += "hold";
        if (h.pool) out += " " + std::to_string(*h.pool);
        // Each cell prints as a "(p,n)" pair in stored order, after the optional pool number.
        for (auto [p, n] : h.cells) out += " (" + std::to_string(p) + "," + std::to_string(n) + ")";
        out += "\n";
    }
    return out;
}

}  // namespace vorn::view::deployment::testing
