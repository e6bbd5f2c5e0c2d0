#!/usr/bin/env python3
"""Prints how PyYAML reads the plain scalars of YAML files: an independent
YAML 1.1 resolver to compare ours with.

For each file named on the command line: a line "file<TAB>path", then either
"error<TAB>problem" or one line per plain scalar in document order:
"place<TAB>tag<TAB>value". The place is the node's path in the document:
"/" + key text (or "#" + pair index for a key that is not a scalar) for a
mapping value, "/?" + key text for a key itself, "/" + index for a sequence
element. The value is "null", "true"/"false", an int in decimal, a float as
Python's repr ("inf", "nan" included), "!error" when PyYAML cannot build the
value, else the text. Tabs, line breaks and backslashes in fields are
written \\t, \\n and \\\\.

A dictionary (".dict.yaml") is read up to its "..." line, as Rime reads it.
PyYAML's resolver is Python code whichever loader parses the text; its
libyaml-based loader is used where present, as it is many times faster than
the pure-Python one. Exits with 77 when PyYAML cannot be imported.
"""
import sys

try:
    import yaml
except ImportError as error:
    print('cannot import yaml: %s' % error, file=sys.stderr)
    sys.exit(77)

TAG = 'tag:yaml.org,2002:'
Loader = getattr(yaml, 'CSafeLoader', yaml.SafeLoader)
loader = yaml.SafeLoader('')


def escaped(text):
    return text.replace('\\', '\\\\').replace('\t', '\\t').replace('\n', '\\n')


def value_of(node):
    kind = node.tag[len(TAG):] if node.tag.startswith(TAG) else None
    try:
        if kind == 'null':
            return 'null'
        if kind == 'bool':
            return 'true' if loader.construct_yaml_bool(node) else 'false'
        if kind == 'int':
            return str(loader.construct_yaml_int(node))
        if kind == 'float':
            return repr(loader.construct_yaml_float(node))
    except Exception:
        return '!error'
    return node.value


def walk(node, place, out):
    if isinstance(node, yaml.ScalarNode):
        if not node.style:  # plain: None from the Python parser, '' from libyaml
            out.append('\t'.join(escaped(field) for field in (place, node.tag, value_of(node))))
    elif isinstance(node, yaml.SequenceNode):
        for index, element in enumerate(node.value):
            walk(element, '%s/%d' % (place, index), out)
    else:
        for index, (key, value) in enumerate(node.value):
            name = key.value if isinstance(key, yaml.ScalarNode) else '#%d' % index
            walk(key, place + '/?' + name, out)
            walk(value, place + '/' + name, out)


def document_text(path):
    text = open(path, 'rb').read().decode('utf-8', 'replace')
    if path.endswith('.dict.yaml'):
        lines = text.split('\n')
        if '...' in lines:
            text = '\n'.join(lines[:lines.index('...') + 1]) + '\n'
    return text


def main():
    out = sys.stdout
    out.reconfigure(encoding='utf-8', errors='surrogateescape', newline='\n')
    for path in sys.argv[1:]:
        out.write('file\t%s\n' % escaped(path))
        lines = []
        try:
            root = yaml.compose(document_text(path), Loader=Loader)
            if root is not None:
                walk(root, '', lines)
        except yaml.YAMLError as error:
            lines = ['error\t' + escaped(str(error).split('\n')[0])]
        out.write(''.join(line + '\n' for line in lines))


main()
