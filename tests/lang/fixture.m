% One of each construct the check refuses, marked with the tag it must be
% reported by ("expect:" and the tag), among constructs it must let pass.

# a comment in Octave's way                          % expect: hash-comment
if x != 1, y = 1; end                                % expect: not
y = !x;                                              % expect: not
x++;                                                 % expect: increment
x += 1;                                              % expect: assign-op
if x, y = 2; endif                                   % expect: keyword
s = "tab\t";                                         % expect: double-quote
printf('%d\n', x);                                   % expect: octave-function
unwind_protect                                       % expect: keyword
  puts('a');                                         % expect: octave-function
unwind_protect_cleanup                               % expect: keyword
  fdisp(stdout, x);                                  % expect: octave-function
end_unwind_protect                                   % expect: keyword
f = glob('*.m');                                     % expect: octave-function
t = readlink('/dev/ttyUSB0');                        % expect: octave-function
c = canonicalize_file_name('.');                     % expect: octave-function
u = getuid();                                        % expect: octave-function
if exist('OCTAVE_VERSION', 'builtin')
  g = glob('*');
  x += 1;                                            % expect: assign-op
else
  g = readlink('x');                                 % expect: octave-function
end

% What is shared: transposes, quotes and Octave's syntax inside strings,
% end inside brackets, the comparisons, field names, a continued line.
a = b'; c = [a' b']; d = x.'; e = {a', 'x'};
s = 'it''s # not a comment, nor != "this" ++ x += 1';
z = buf(2:end); w = q{end}; frames(end + 1, :) = [1 2];
if ~exist('port', 'var'), port = 'COM1'; end
if x ~= 1 && y <= 2 || z >= 3 || z == -1, k = -1; end
v = opts.printf + opts.glob;
m = [1, 2, ... printf endif # ++
     3];
%{
# printf endif ++
%}
% Octave's own calls in the branch that runs in Octave only.
if exist('OCTAVE_VERSION', 'builtin'), fflush(stdout); end
if exist('OCTAVE_VERSION', 'builtin') && headless
  graphics_toolkit('gnuplot');
end
if ~exist('OCTAVE_VERSION', 'builtin')
  fprintf('MATLAB\n');
else
  printf('Octave\n');
  for i = 1:2
    puts(sprintf('%d', i));
  end
end
