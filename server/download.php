<?php
// Batch endpoint of the update server. The launcher posts "files=" with a
// bzip2-compressed list of names ("a\b.dat.bz2*c.txt.bz2", backslashes as
// in files.xml) and gets the named .bz2 files back to back, in request
// order. A name the server lacks is answered with "Missing*<name>" alone,
// before anything else is sent, so the launcher never receives half a batch.

$root = realpath(__DIR__);

function refuse($name) {
    header('Content-Type: text/plain');
    echo 'Missing*' . $name;
    exit;
}

if (!isset($_POST['files']) || !is_string($_POST['files'])) {
    header('Content-Type: text/plain');
    http_response_code(400);
    echo 'No files requested';
    exit;
}

// PHP has already undone the form escaping; what is left is bzip2 data.
$list = bzdecompress($_POST['files']);
if (!is_string($list) || $list === '') {
    header('Content-Type: text/plain');
    echo 'Bad file list';
    exit;
}

$paths = array();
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
    $paths[] = $real;
    $total += filesize($real);
}

header('Content-Type: application/octet-stream');
header('Content-Length: ' . $total);
foreach ($paths as $path) {
    readfile($path);
}
