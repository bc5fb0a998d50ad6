<?php
// Batch endpoint of the update server. The launcher posts "files=" with a
// bzip2-compressed list of names ("a\b.dat.bz2*c.txt.bz2", backslashes as
// in files.xml) and gets the named .bz2 files back to back, in request
// order. A name the server lacks is answered with "Missing*<name>" alone
// (a long name cut in its middle), before anything else is sent, so the
// launcher never receives half a batch. A name that is not of files.xml's
// form, too long, or named twice in one request is refused.
//
// Every request is bounded before it costs much: its body, the name list
// once unpacked (unpacked a piece at a time, never all at once), the number
// of names, each name's length and form, and the bytes the answer would
// carry. A request past a limit is refused with a 4xx status and a short
// text, which the launcher shows in its "Unable to download..." box; no
// answer quotes more than a few hundred bytes of what it was sent. The
// limits, to change here:

// The POST body. PHP's own post_max_size (8M by default) must not be lower.
const MAX_BODY_BYTES = 4194304;
// The name list, unpacked.
const MAX_LIST_BYTES = 8388608;
// Names in one request.
const MAX_NAMES = 100000;
// One name, ".bz2" included. Windows paths the launcher can write are far
// shorter.
const MAX_NAME_BYTES = 1024;
// The .bz2 bytes of one answer. The launcher closes a batch once its sizes
// pass 18874368 bytes, so its answers carry up to that plus one file of at
// most 9437184 bytes: 28311552. The rest is room for files that grew since
// the player read files.xml.
const MAX_ANSWER_BYTES = 33554432;
// A name quoted in an answer is cut to this many bytes. The launcher shows
// at most 300 characters of a server's text, and reads a "Missing" answer
// as "Missing", one character, the path and ".bz2".
const QUOTED_NAME_BYTES = 256;

$root = realpath(__DIR__);

function answer($status, $text) {
    http_response_code($status);
    header('Content-Type: text/plain');
    echo $text;
    exit;
}

// A long name as its head, "..." and its tail, cut between UTF-8
// characters: the tail keeps the ".bz2" the launcher strips.
function quoted($name) {
    if (strlen($name) <= QUOTED_NAME_BYTES) {
        return $name;
    }
    $half = (QUOTED_NAME_BYTES - 3) >> 1;
    $head = $half;
    while ($head > 0 && (ord($name[$head]) & 0xC0) === 0x80) {
        $head--;
    }
    $tail = strlen($name) - $half;
    while ($tail < strlen($name) && (ord($name[$tail]) & 0xC0) === 0x80) {
        $tail++;
    }
    return substr($name, 0, $head) . '...' . substr($name, $tail);
}

function missing($name) {
    header('Content-Type: text/plain');
    echo 'Missing*' . quoted($name);
    exit;
}

// One line: control characters of the name are shown as "?".
function bad_name_text($name, $problem) {
    return 'Bad file name (' . $problem . '): ' . preg_replace('/[\x00-\x1F\x7F]/', '?', quoted($name));
}

// Why a name is not one of files.xml's paths with ".bz2" appended, or
// null: parts separated by backslashes (or slashes), each a plain name.
// Ending in ".bz2" keeps out download.php, files.xml, its signature and
// .publish-state; where the name leads is checked when it is opened.
function name_problem($name) {
    if ($name === '') {
        return 'empty';
    }
    if ($name[0] === '\\' || $name[0] === '/') {
        return 'an absolute path';
    }
    if (strpos($name, ':') !== false) {
        return 'a drive or a colon';
    }
    if (preg_match('/[\x00-\x1F]/', $name)) {
        return 'a control character';
    }
    $at = strcspn($name, '*?"<>|');
    if ($at !== strlen($name)) {
        return 'the character "' . $name[$at] . '"';
    }
    foreach (preg_split('#[\\\\/]#', $name) as $part) {
        if ($part === '') {
            return 'an empty part';
        }
        // ".", "..", and what Windows shortens to them by dropping
        // trailing dots and spaces.
        if (strspn($part, '. ') === strlen($part)) {
            return 'a part "." or ".."';
        }
    }
    if (substr($name, -4) !== '.bz2') {
        return 'not .bz2';
    }
    return null;
}

// The list unpacked a buffer at a time from a temporary file, stopping at
// the first buffer that takes it past $limit bytes, past MAX_NAMES names
// or a name past MAX_NAME_BYTES: a few hundred bytes may unpack to
// gigabytes, and one name may be all of them. Returns the list, false for
// data that is not one bzip2 stream, or the refusal: array(status, text).
function unpack_list($packed, $limit) {
    $temp = tempnam(sys_get_temp_dir(), 'batch');
    if ($temp === false || file_put_contents($temp, $packed) !== strlen($packed)) {
        answer(503, 'No room to unpack the list');
    }
    $bz = bzopen($temp, 'r');
    $list = '';
    $result = $bz === false ? false : null;
    $names = 1;
    $name_start = 0;
    while ($result === null) {
        $piece = bzread($bz, 65536);
        if ($piece === false || ($piece === '' && bzerrno($bz) !== 0)) {
            $result = false;
        } elseif ($piece === '') {
            $result = $list;
        } elseif (strlen($list) + strlen($piece) > $limit) {
            $result = array(413, 'File list too long');
        } elseif (($names += substr_count($piece, '*')) > MAX_NAMES) {
            $result = array(413, 'Too many files');
        } else {
            // Fewer than MAX_NAMES separators: the walk over them is bounded.
            $at = strlen($list);
            $list .= $piece;
            while (($star = strpos($list, '*', $at)) !== false && $star - $name_start <= MAX_NAME_BYTES) {
                $name_start = $at = $star + 1;
            }
            if ($star !== false || strlen($list) - $name_start > MAX_NAME_BYTES) {
                $end = $star === false ? strlen($list) : $star;
                $result = array(400, bad_name_text(substr($list, $name_start, $end - $name_start),
                                                   'longer than ' . MAX_NAME_BYTES . ' bytes'));
            }
        }
    }
    if ($bz !== false) {
        bzclose($bz);
    }
    unlink($temp);
    return $result;
}

// PHP drops a body above post_max_size before this script runs: the length
// it announced still tells.
$length = (int)($_SERVER['CONTENT_LENGTH'] ?? 0);
if ($length > MAX_BODY_BYTES || (isset($_POST['files']) && is_string($_POST['files'])
        && strlen($_POST['files']) > MAX_BODY_BYTES)) {
    answer(413, 'Request too large');
}
if (!isset($_POST['files']) || !is_string($_POST['files'])) {
    answer(400, 'No files requested');
}

// PHP has already undone the form escaping; what is left is bzip2 data.
$list = unpack_list($_POST['files'], MAX_LIST_BYTES);
if ($list === false || $list === '') {
    answer(400, 'Bad file list');
}
if (is_array($list)) {
    answer($list[0], $list[1]);
}

$paths = array();
$sizes = array();
$seen = array();
$total = 0;
// One pass over the list, a name at a time: every name costs work in
// proportion to its length, and the first refusal ends the request.
for ($at = 0, $list_length = strlen($list); $at <= $list_length; $at = $end + 1) {
    $end = strpos($list, '*', $at);
    if ($end === false) {
        $end = $list_length;
    }
    // No name is longer than MAX_NAME_BYTES: the list was refused unpacked.
    $name = substr($list, $at, $end - $at);
    $problem = name_problem($name);
    if ($problem !== null) {
        answer(400, bad_name_text($name, $problem));
    }
    // Windows sees one file in names that differ in case or separator. Only
    // ASCII letters are folded: mbstring, which folds the others, is not
    // everywhere, and a server that tells cases apart finds at most one
    // of such names anyway.
    $key = strtoupper(str_replace('/', '\\', $name));
    if (isset($seen[$key])) {
        answer(400, bad_name_text($name, 'named twice'));
    }
    $seen[$key] = true;
    // Every check on the file runs on where the name leads, not on the
    // name: a link inside the folder may lead to this script, to the file
    // list or outside. Only a regular .bz2 file inside the folder is sent.
    $real = realpath($root . '/' . str_replace('\\', '/', $name));
    if ($real === false || strpos($real, $root . DIRECTORY_SEPARATOR) !== 0 || substr($real, -4) !== '.bz2'
        || !is_file($real) || !is_readable($real)) {
        missing($name);
    }
    $size = filesize($real);
    $total += $size;
    if ($total > MAX_ANSWER_BYTES) {
        answer(413, 'Too much data requested');
    }
    $paths[] = $real;
    $sizes[] = $size;
}
unset($list);

// Straight to the player, a quarter of a megabyte at a time: no output
// buffer holds the files, and many small files cost few writes.
while (ob_get_level() > 0) {
    ob_end_clean();
}
header('Content-Type: application/octet-stream');
header('Content-Length: ' . $total);
$pending = '';
foreach ($paths as $i => $path) {
    $file = fopen($path, 'rb');
    // A file replaced since it was measured would not fit the length
    // announced: end the answer short, which the launcher reports.
    if ($file === false || fstat($file)['size'] !== $sizes[$i]) {
        echo $pending;
        exit;
    }
    for ($left = $sizes[$i]; $left > 0; $left -= strlen($piece)) {
        $piece = fread($file, min($left, 262144));
        if ($piece === false || $piece === '') {
            echo $pending;
            exit;
        }
        $pending .= $piece;
        if (strlen($pending) >= 262144) {
            echo $pending;
            $pending = '';
        }
    }
    fclose($file);
}
echo $pending;
