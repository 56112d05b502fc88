/*
 * Checks a command grammar for contradictions in its own declarations, without parsing a command
 * line. The walk starts at the root with no inherited globals, builds a view of each command, runs
 * the checks of that level, then hands the globals on to its verbs. Problems are gathered in one
 * shared vector instead of stopping the walk, so a single run reports every level, parents before
 * their verbs, each message led by the command's path. An empty result means no check objected.
 */
#include "cli/check.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "cli/detail.hpp"

namespace vorl_duvu::cli {

namespace {

using detail::Globals;
using detail::LevelView;

// The checks of one level; the walk below runs one per level.
class LevelCheck {
public:
    LevelCheck(LevelView view, std::vector<std::string>& problems) : view_(std::move(view)), problems_(problems) {}

    void run() {
        const Command& c = *view_.command;
        ids(c);
        references(view_);
        names(view_);
        defaults(c);
        positionals(c);
        verbs(c);
    }

private:
    void report(std::string text) { problems_.push_back(fmt::format("{}: {}", view_.path, text)); }

    // Reports every name met a second time; `what` says which kind of name.
    class Once {
    public:
        Once(LevelCheck& checker, std::string_view what) : checker_(checker), what_(what) {}
        void see(const std::string& name) {
            // insert() reports whether the name was new, so a name used three times is reported
            // twice.
            if (!seen_.insert(name).second) checker_.report(fmt::format("the {} '{}' is used twice", what_, name));
        }

    private:
        LevelCheck& checker_;
        std::string_view what_;
        std::set<std::string> seen_;
    };

    void ids(const Command& c) {
        Once once(*this, "argument id");
        for (const auto& a : c.args()) once.see(a.id());
    }

    void references(const LevelView& view) {
        std::set<std::string, std::less<>> declared;
        // Declared ids come from the whole view, while only the command's own arguments and groups
        // have their references checked below.
        for (const Arg* a : view.all_args()) declared.insert(a->id());
        auto need = [&](std::string_view owner, std::string_view relation, const std::string& id) {
            if (!declared.contains(id))
                report(fmt::format("{} names '{}' in {}, which the level does not declare", owner, id, relation));
        };
        for (const auto& a : view.command->args()) {
            const std::string owner = fmt::format("argument '{}'", a.id());
            for (const auto& id : a.spec().conflicts) need(owner, "conflicts_with", id);
            for (const auto& id : a.spec().requires_args) need(owner, "requires_arg", id);
            for (const auto& id : a.spec().required_unless) need(owner, "required_unless", id);
        }
        for (const auto& g : view.command->groups())
            for (const auto& id : g.ids) need(fmt::format("group '{}'", g.name), "its ids", id);
    }

    void names(const LevelView& view) {
        Once longs(*this, "long name");
        Once shorts(*this, "short name");
        std::vector<const Arg*> all = view.all_args();
        // The help argument joins the list so that an argument claiming one of its names is
        // reported as a duplicate.
        all.push_back(&detail::help_arg());
        for (const Arg* a : all) {
            const auto& s = a->spec();
            if (s.kind == Arg::Kind::Positional) continue;
            if (!s.long_name.empty()) longs.see("--" + s.long_name);
            for (const auto& l : s.long_aliases) longs.see("--" + l);
            // Zero stands for no short name; without this test, arguments lacking one would clash
            // with each other.
            if (s.short_name != 0) shorts.see(std::string("-") + s.short_name);
            for (char c : s.short_aliases) shorts.see(std::string("-") + c);
        }
    }

    void defaults(const Command& c) {
        for (const auto& a : c.args()) {
            if (!a.spec().default_value) continue;
            std::string reason;
            if (detail::convert_value(a, *a.spec().default_value, reason)) continue;
            // A conversion can fail without giving a reason; the message then blames the list of
            // possible values.
            if (reason.empty()) reason = "not one of the possible values";
            report(
                fmt::format("the default '{}' of '{}' does not convert: {}", *a.spec().default_value, a.id(), reason));
        }
    }

    // Checks that words can be assigned to positionals by place. An optional one followed by a
    // required one is reported, and so is anything after one that takes all remaining words. The
    // latter problem wins when both apply, so each positional gets at most one report.
    void positionals(const Command& c) {
        const Arg* optional = nullptr;  // the first optional positional so far
        const Arg* greedy = nullptr;    // one that takes every remaining word
        for (const auto& a : c.args()) {
            if (a.kind() != Arg::Kind::Positional) continue;
            const auto& s = a.spec();
            if (greedy)
                report(fmt::format("the positional '{}' follows '{}', which takes every remaining word", a.id(),
                                   greedy->id()));
            else if (s.required && optional)
                report(fmt::format("the required positional '{}' follows the optional '{}'", a.id(), optional->id()));
            if (!s.required && !optional) optional = &a;
            if ((s.trailing || s.multiple_values) && !greedy) greedy = &a;
        }
    }

    void verbs(const Command& c) {
        Once once(*this, "verb name or alias");
        // Entering "help" first makes a declared verb or alias of that name show up as the
        // duplicate.
        if (c.takes_verbs()) once.see("help");
        for (const auto& v : c.verbs()) {
            // Names and both kinds of alias share one set, so a verb's alias may repeat neither
            // another verb's name nor its own.
            once.see(v.name());
            for (const auto& a : v.visible_aliases()) once.see(a);
            for (const auto& a : v.hidden_aliases()) once.see(a);
        }
    }

    // The view points at the command rather than holding it, so the grammar must outlive this
    // object.
    const LevelView view_;
    std::vector<std::string>& problems_;
};

void check_level(const Command& c, const std::string& path, const Globals& above, std::vector<std::string>& problems) {
    LevelCheck(detail::make_view(c, path, above), problems).run();
    // Worked out once and shared by all verbs of this command, so siblings do not see each other's
    // globals. The path grows by one name per level, as in "root verb".
    const Globals below = detail::globals_below(above, c);
    for (const auto& v : c.verbs()) check_level(v, path + " " + v.name(), below, problems);
}

}  // namespace

std::vector<std::string> check_grammar(const Command& root) {
    std::vector<std::string> problems;
    check_level(root, root.name(), {}, problems);
    return problems;
}

}  // namespace vorl_duvu::cli
