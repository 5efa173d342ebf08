#!/usr/bin/perl
# The macro expansion of the statement file, written from its format with Perl's own regular
# expressions (the reference pattern recurses into its braces with (?2)), as the oracle of
# the expansion tests.
#
# Reads one JSON object from standard input:
#   {"fragments": {"LIMIT": "LIMIT {}, {}", ...}, "cases": [{"dialect": 0, "text": "..."}, ...]}
# "fragments" are the statement texts the handler holds; a name missing from it is no
# statement name. Writes a JSON array with one {"text": ...} or {"error": ...} per case.
use strict;
use warnings;
use JSON::PP;

my $input = JSON::PP->new->decode(do { local $/; <STDIN> });
my %fragments = %{ $input->{fragments} };
our $dialect;

my $reference = qr/#([A-Z_][A-Z0-9_.]*)(\{((?:[^{}]*(?2)?[^{}]*)*)\})?/;

sub statement {
    my ($name) = @_;
    die "Unknown sql statement name to map an ESqlStatement value\n"
        unless exists $fragments{$name};
    return $fragments{$name};
}

# The fragment as a format: each "{}" takes the next argument; doubled braces are braces.
sub format_statement {
    my ($name, @arguments) = @_;
    my $text = statement($name);
    $text =~ s/(\{\{|\}\}|\{\})/$1 eq '{{' ? '{' : $1 eq '}}' ? '}' : shift @arguments/ge;
    return $text;
}

sub split_first_comma {
    my ($argument) = @_;
    my $comma = index($argument, ',');
    return $comma < 0 ? ($argument, undef)
                      : (substr($argument, 0, $comma), substr($argument, $comma + 1));
}

sub by_dialect {
    my ($mysql, $mssql) = @_;
    return $dialect == 0 ? $mysql->() : $dialect == 1 ? $mssql->() : '';
}

my $text_of = sub { my ($name) = @_; statement($name) };
my $format_of = sub { my ($name, $argument) = @_; format_statement($name, $argument) };

my %builtins = (
    'CHECKSUM' => $text_of,
    'CURRENT.RULES.VERSION' => $text_of,
    'DATE.ISO' => $format_of,
    'DATETIME.TYPE' => $text_of,
    'DEFAULT.COLLATION' => $format_of,
    'FIND.MODULE.BY.HASHES' => $format_of,
    'FUNCTION.CALL' => $format_of,
    'IIF' => $text_of,
    'INSERT.IGNORE' => $text_of,
    'LOCATE' => $text_of,
    'MAX.EXECUTION.TIME.HINT' => $format_of,
    'SIGNED' => $text_of,
    'TEMP.TABLE' => $format_of,
    'TRY.CAST' => $text_of,
    'UNICODE.VARCHAR' => $format_of,
    'UNSIGNED' => $text_of,
    'UTC.TIMESTAMP' => $text_of,
    'LIMIT' => sub {
        my ($name, $argument) = @_;
        my ($first, $second) = split_first_comma($argument);
        return defined $second ? format_statement('LIMIT', $first, $second)
                               : format_statement('LIMIT', '0', $argument);
    },
    'PROCEDURE.CALL' => sub {
        my ($name, $argument) = @_;
        my ($first, $second) = split_first_comma($argument);
        return format_statement('PROCEDURE_CALL', $first, defined $second ? $second : '');
    },
    'HEX' => sub {
        my ($name, $argument) = @_;
        my ($expression, $rest) = split_first_comma($argument);
        my $width = 40;
        if (defined $rest) {
            $rest =~ /\A[ \t\n\x0B\f\r]*([0-9]*)/;
            $width = 2 * (length $1 ? $1 : 0);
        }
        return by_dialect(sub { "HEX($expression)" },
                          sub { "CONVERT(NVARCHAR($width), $expression, 2)" });
    },
    'GROUP.CONCAT' => sub {
        my ($name, $argument) = @_;
        my @g = $argument =~ /\A\s*(.*)\s+ORDER BY\s+(.*)\s+SEPARATOR\s+(.*)\z/
            or die "Invalid #GROUP.CONCAT syntax ($argument)\n";
        return by_dialect(sub { "GROUP_CONCAT($argument)" },
            sub { "STRING_AGG(CAST($g[0] AS NVARCHAR(MAX)), $g[2]) WITHIN GROUP(ORDER BY $g[1])" });
    },
    'UPDATE.JOIN' => sub {
        my ($name, $argument) = @_;
        my @g = $argument =~
            /\A\s*(\S+)(?:\s+(\S+))?\s*,\s*((?:\S+\s+)?join[^,]+),(?!\s*set\s)(.+)\z/i
            or die "Invalid #UPDATE.JOIN syntax ($argument)\n";
        my ($table, $alias, $join, $set) = ($g[0], defined $g[1] ? $g[1] : '', $g[2], $g[3]);
        return by_dialect(sub { "UPDATE $table $alias $join SET $set" },
            sub { 'UPDATE ' . ($alias ne '' ? $alias : $table) . " SET $set FROM $table $alias $join" });
    },
    'DATE.ADD' => sub {
        my ($name, $argument) = @_;
        my @g = $argument =~ /\A\s*(\S+)\s*,\s*(\S+)\s*,\s*(\S+)\s*\z/
            or die "Invalid #DATE.ADD syntax ($argument)\n";
        return by_dialect(sub { "DATE_ADD($g[0], INTERVAL $g[1] $g[2])" },
                          sub { "DATEADD($g[2], $g[1], $g[0])" });
    },
);

sub expand;

sub replace {
    my ($name, $braced, $inner) = @_;
    if (exists $builtins{$name}) {
        my $argument = expand(defined $inner ? $inner : '');
        (my $underscored = $name) =~ tr/./_/;
        return $builtins{$name}->($underscored, $argument);
    }
    return defined $braced ? '#' . $name . expand($braced) : '#' . $name;
}

sub expand {
    my ($text) = @_;
    $text =~ s/$reference/replace($1, $2, $3)/ge;
    return $text;
}

my @results;
for my $case (@{ $input->{cases} }) {
    local $dialect = $case->{dialect};
    my $text = eval { expand($case->{text}) };
    if (defined $text) {
        push @results, { text => $text };
    } else {
        (my $error = $@) =~ s/\n\z//;
        push @results, { error => $error };
    }
}
print JSON::PP->new->canonical->encode(\@results), "\n";
