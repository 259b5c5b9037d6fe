function n = shared_language(varargin)
  % n = shared_language(file, ...): reports each construct of the files
  % that GNU Octave accepts and MATLAB does not, one line "file:line: tag:
  % text" each, and returns how many there are. Syntax counts everywhere,
  % since MATLAB parses the whole file; Octave's own functions count only
  % outside a branch that runs in Octave alone, the part of an
  % if exist('OCTAVE_VERSION', 'builtin') that runs there.
  n = 0;
  for f = 1:numel(varargin)
    n = n + check_file(varargin{f});
  end
end

function n = check_file(name)
  lines = regexp(strrep(fileread(name), "\r", ''), '\n', 'split');
  n = 0;
  % One frame per open block: whether its current part runs in Octave only.
  stack = struct('guard', {}, 'part', {});
  depth = 0;
  block_comment = false;
  code = '';
  bare = '';
  first = 0;
  for i = 1:numel(lines)
    t = strtrim(lines{i});
    if block_comment
      block_comment = ~strcmp(t, '%}');
      continue;
    elseif strcmp(t, '%{')
      block_comment = true;
      continue;
    end
    [c, b, cont, depth, problems] = lex(lines{i}, depth);
    for p = 1:size(problems, 1)
      n = n + say(name, i, problems{p, :});
    end
    if isempty(code)
      first = i;
    end
    code = [code ' ' c];
    bare = [bare ' ' b];
    if cont || depth > 0
      continue;   % the statement goes on in the next line
    end
    [stack, k] = check_statements(name, first, code, bare, stack);
    n = n + k;
    code = '';
    bare = '';
  end
end

% One line: the code without its comment, the same with the text of every
% string blanked out, whether it continues, the brackets still open, and
% the Octave-only syntax found on the way.
function [code, bare, cont, depth, problems] = lex(s, depth)
  code = '';
  bare = '';
  cont = false;
  problems = cell(0, 2);
  i = 1;
  n = numel(s);
  while i <= n
    c = s(i);
    if c == '%'
      break;
    elseif c == '#'
      problems(end + 1, :) = {'hash-comment', '# starts a comment in Octave only; use %'};
      break;
    elseif c == '.' && i + 2 <= n && strcmp(s(i:i + 2), '...')
      cont = true;
      break;
    elseif c == '"' || (c == '''' && ~(i > 1 && ~isempty(regexp(s(i - 1), '[\w)\]}.'']', 'once'))))
      if c == '"'
        problems(end + 1, :) = {'double-quote', 'double-quoted strings are Octave''s; use single quotes'};
      end
      j = i + 1;
      while j <= n
        if c == '"' && s(j) == '\'
          j = j + 2;
        elseif s(j) == c && j < n && s(j + 1) == c
          j = j + 2;
        elseif s(j) == c
          break;
        else
          j = j + 1;
        end
      end
      j = min(j, n);
      code = [code s(i:j)];
      bare = [bare c repmat(' ', 1, j - i - 1) c];
      i = j + 1;
      continue;
    elseif any(c == '([{')
      depth = depth + 1;
    elseif any(c == ')]}')
      depth = max(0, depth - 1);
    end
    code(end + 1) = c;
    bare(end + 1) = c;
    i = i + 1;
  end
end

function [stack, n] = check_statements(name, line, code, bare, stack)
  n = 0;
  keywords = {'endif', 'endwhile', 'endfor', 'endfunction', 'endswitch', 'end_try_catch', ...
              'unwind_protect', 'unwind_protect_cleanup', 'end_unwind_protect', 'do', 'until'};
  octave_only = {'printf', 'puts', 'fputs', 'fdisp', 'fflush', 'stdout', 'stderr', 'glob', ...
                 'readlink', 'canonicalize_file_name', 'getuid', 'geteuid', 'getpid', 'lstat', ...
                 'symlink', 'unlink', 'file_in_path', 'gnuplot_binary', 'graphics_toolkit', ...
                 'print_usage', 'nthargout', 'make_absolute_filename', 'tilde_expand'};
  guard = '^if\s*\(?\s*exist\s*\(\s*''OCTAVE_VERSION''\s*,\s*''builtin''\s*\)';
  % Statements end at , ; and the end of the line, outside brackets.
  depth = 0;
  from = 1;
  for i = 1:numel(bare) + 1
    if i <= numel(bare)
      c = bare(i);
      if any(c == '([{')
        depth = depth + 1;
      elseif any(c == ')]}')
        depth = max(0, depth - 1);
      end
      if depth > 0 || ~any(c == ',;')
        continue;
      end
    end
    sb = strtrim(bare(from:i - 1));
    sc = strtrim(code(from:i - 1));
    from = i + 1;
    if isempty(sb)
      continue;
    end
    word = regexp(sb, '^[A-Za-z_]\w*', 'match', 'once');
    % Where the statement stands: a keyword that opens a part is in it.
    switch word
      case 'if'
        kind = '';
        if ~isempty(regexp(sc, [guard '\s*(~=\s*0\s*)?\)?\s*(&&.*)?$'], 'once'))
          kind = 'then';
        elseif ~isempty(regexp(sc, '^if\s*\(?\s*~\s*exist\s*\(\s*''OCTAVE_VERSION''\s*,\s*''builtin''\s*\)\s*\)?\s*$', 'once'))
          kind = 'else';
        end
        stack(end + 1) = struct('guard', kind, 'part', 'then');
      case {'for', 'parfor', 'while', 'switch', 'try', 'do', 'unwind_protect'}
        stack(end + 1) = struct('guard', '', 'part', 'then');
      case {'elseif', 'else'}
        if ~isempty(stack)
          stack(end).part = word;
        end
      case {'end', 'endif', 'endwhile', 'endfor', 'endswitch', 'end_try_catch', 'until', ...
            'end_unwind_protect'}
        if ~isempty(stack)
          stack(end) = [];
        end
    end
    in_octave = false;
    for f = 1:numel(stack)
      in_octave = in_octave || (~isempty(stack(f).guard) && strcmp(stack(f).guard, stack(f).part));
    end

    if any(sb == '!')
      n = n + say(name, line, 'not', '! and != are Octave''s; use ~ and ~=');
    end
    if ~isempty(strfind(sb, '++')) || ~isempty(regexp(sb, '\w\s*--|--\s*\w\s*$', 'once'))
      n = n + say(name, line, 'increment', '++ and -- are Octave''s; write x = x + 1');
    end
    if ~isempty(regexp(sb, '[-+*/^]=', 'once'))
      n = n + say(name, line, 'assign-op', '+= and the like are Octave''s; write x = x + y');
    end
    ids = regexp(sb, '(?<![\w.])[A-Za-z_]\w*', 'match');
    for w = unique(ids(ismember(ids, keywords)))
      n = n + say(name, line, 'keyword', [w{1} ' is Octave''s; use end, try/catch or onCleanup']);
    end
    if ~in_octave
      for w = unique(ids(ismember(ids, octave_only)))
        n = n + say(name, line, 'octave-function', ...
                    [w{1} ' is Octave''s: use a shared function, or call it inside if exist(''OCTAVE_VERSION'', ''builtin'')']);
      end
    end
  end
end

function n = say(name, line, tag, text)
  printf('%s:%d: %s: %s\n', name, line, tag, text);
  n = 1;
end
