<?php
// Batch endpoint of the update server. The launcher posts "files=" with a
// bzip2-compressed list of names ("a\b.dat.bz2*c.txt.bz2", backslashes as
// in files.xml) and gets the named .bz2 files back to back, in request
// order. A name the server lacks is answered with "Missing*<name>" alone,
// before anything else is sent, so the launcher never receives half a batch.
//
// Every request is bounded before it costs much: its body, the name list
// once unpacked (unpacked a piece at a time, never all at once), the number
// of names and the bytes the answer would carry. A request past a limit is
// refused with a 4xx status and a short text, which the launcher shows in
// its "Unable to download..." box. The limits, to change here:

// The POST body. PHP's own post_max_size (8M by default) must not be lower.
const MAX_BODY_BYTES = 4194304;
// The name list, unpacked.
const MAX_LIST_BYTES = 8388608;
// Names in one request.
const MAX_NAMES = 100000;
// The .bz2 bytes of one answer. The launcher closes a batch once its sizes
// pass 18874368 bytes, so its answers carry up to that plus one file of at
// most 9437184 bytes: 28311552. The rest is room for files that grew since
// the player read files.xml.
const MAX_ANSWER_BYTES = 33554432;

$root = realpath(__DIR__);

function answer($status, $text) {
    http_response_code($status);
    header('Content-Type: text/plain');
    echo $text;
    exit;
}

function refuse($name) {
    header('Content-Type: text/plain');
    echo 'Missing*' . $name;
    exit;
}

// The list unpacked a buffer at a time from a temporary file, stopping as
// soon as it passes $limit: a few hundred bytes may unpack to gigabytes.
// Returns the list, or false for data that is not one bzip2 stream.
function unpack_list($packed, $limit) {
    $temp = tempnam(sys_get_temp_dir(), 'batch');
    if ($temp === false || file_put_contents($temp, $packed) !== strlen($packed)) {
        answer(503, 'No room to unpack the list');
    }
    $bz = bzopen($temp, 'r');
    $list = '';
    $ok = $bz !== false;
    while ($ok) {
        $piece = bzread($bz, 65536);
        if ($piece === false || ($piece === '' && bzerrno($bz) !== 0)) {
            $ok = false;
        } elseif ($piece === '') {
            break;
        } elseif (strlen($list) + strlen($piece) > $limit) {
            bzclose($bz);
            unlink($temp);
            answer(413, 'File list too long');
        } else {
            $list .= $piece;
        }
    }
    if ($bz !== false) {
        bzclose($bz);
    }
    unlink($temp);
    return $ok ? $list : false;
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
if (substr_count($list, '*') >= MAX_NAMES) {
    answer(413, 'Too many files');
}

$paths = array();
$sizes = array();
$total = 0;
foreach (explode('*', $list) as $name) {
    $relative = str_replace('\\', '/', $name);
    // Only .bz2 files inside this folder: no absolute or drive paths, no
    // "." or ".." parts, no NUL or stream names.
    if ($relative === '' || $relative[0] === '/' || strpos($relative, ':') !== false
        || strpos($relative, "\0") !== false || substr($relative, -4) !== '.bz2'
        || preg_match('#(^|/)\.{1,2}(/|$)#', $relative) || strpos($relative, '//') !== false) {
        refuse($name);
    }
    $real = realpath($root . '/' . $relative);
    if ($real === false || strpos($real, $root . DIRECTORY_SEPARATOR) !== 0 || !is_file($real)
        || !is_readable($real)) {
        refuse($name);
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
