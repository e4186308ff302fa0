# Shell functions for reaching the Debian archives this machine already uses,
# without touching its apt configuration.  Source it, then:
#
#   debian_archive_lines TYPE     one "TYPE [signed-by=...] URI SUITE COMPONENTS"
#                                 line per Debian archive of /etc/apt (TYPE is
#                                 deb or deb-src)
#   debian_release_lines TYPE RELEASE
#                                 the same lines for another Debian release
#                                 (bookworm-security becomes trixie-security
#                                 when RELEASE is trixie), from the same
#                                 archives
#   debian_archive_mirror         the first Debian archive's URI (not the
#                                 security one), for debootstrap
#   apt_private DIR COMMAND ARGS...
#                                 apt-get or apt-cache (COMMAND) with
#                                 DIR/sources.list as its only source list
#                                 and its lists and cache in DIR
#
# Both the deb822 (*.sources) and the one-line (sources.list) forms are read;
# other vendors' archives are left out.  The URIs are the machine's own, so a
# user's mirror or proxy is honoured and no host name is written here.

debian_archive_lines() {
    line_type=$1
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v type="$line_type" '
            function flush() {
                if (uris != "" && suites != "" && enabled != "no") {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (i = 1; i <= n; i++) {
                        if (u[i] !~ /debian/) continue
                        for (j = 1; j <= m; j++) {
                            opt = signed != "" ? "[signed-by=" signed "] " : ""
                            print type " " opt u[i] " " s[j] " " comps
                        }
                    }
                }
                uris = suites = comps = signed = enabled = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            {
                key = tolower($1); sub(/:$/, "", key)
                val = $0; sub(/^[^:]*:[ \t]*/, "", val)
                if (key == "uris") uris = val
                else if (key == "suites") suites = val
                else if (key == "components") comps = val
                else if (key == "signed-by") signed = val
                else if (key == "enabled") enabled = tolower(val)
            }
            END { flush() }
        ' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n "s/^[ \t]*deb[ \t]\+\(.*debian.*\)\$/$line_type \1/p" "$f"
    done | sort -u
}

debian_release_lines() {
    # The suite's first word is the release (bookworm, stable, sid), what
    # follows its dash the archive's part of it (-updates, -security).
    debian_archive_lines "$1" | awk -v release="$2" '{
        options_end = 1
        if ($2 ~ /^\[/) for (options_end = 2; options_end < NF && $options_end !~ /\]$/; options_end++) {}
        suite = options_end + 2
        dash = index($suite, "-")
        $suite = release (dash ? substr($suite, dash) : "")
        print
    }' | sort -u
}

debian_archive_mirror() {
    debian_archive_lines deb | sed 's/\[[^]]*\] //' | awk '$2 !~ /security/ { print $2; exit }'
}

apt_private() {
    apt_dir=$1
    apt_command=$2
    shift 2
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    "$apt_command" -q \
        -o Dir::Etc::SourceList="$apt_dir/sources.list" \
        -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State::Lists="$apt_dir/lists" \
        -o Dir::Cache="$apt_dir/cache" \
        -o APT::Sandbox::User=root \
        -o Debug::NoLocking=1 \
        "$@"
}
