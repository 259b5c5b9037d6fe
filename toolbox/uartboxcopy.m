function [f, name] = uartboxcopy(tag, folder)
% uartboxcopy  Another uartbox, for a second (third, ...) port in the same session.
%
%   f = uartboxcopy(TAG)
%   f = uartboxcopy(TAG, FOLDER)
%   [f, name] = uartboxcopy(...)
%
% One compiled uartbox holds one port. A copy of the compiled file under
% another name is a module of its own, with its own port, background
% reader and ring; uartboxcopy makes such a copy, named uartbox_TAG (with
% the compiled file's own extension: .mex, .mexa64, .mexw64, .mexw32 or
% .dll), puts its folder on the path and returns a function handle to it
% and its name. The handle takes the same four call forms as uartbox:
%
%   gps = uartboxcopy('gps');
%   imu = uartboxcopy('imu');
%   gps('/dev/ttyUSB0', 9600, 8, 0, 1, 0);      % Init (COM3 on Windows)
%   imu('/dev/ttyACM0', 115200, 8, 0, 1, 0, 20);
%   imu(uint8('R'));                            % Putc
%   fix = gps([]);                              % Getc
%   [cts, dsr, ring, cd] = imu();               % Getflag
%   clear gps uartbox_gps                       % closes the GPS port only
%   clear imu uartbox_imu
%
% Clear the handle with the copy: Octave keeps a module loaded, and its
% port open, while a handle to it exists.
% uartbox itself stays free for one more port. Each copy opens its port
% for itself alone, so two copies cannot hold the same port.
%
% TAG     letters, digits and underscores; uartbox_TAG must be a valid
%         function name.
% FOLDER  where the copy goes. By default a folder of this session under
%         tempdir, made new on first use for this user alone (mode 700),
%         checked before each copy is loaded from it, and removed with the
%         copies in it when the host exits (or uartboxcopy is cleared). A
%         copy already there that is the same file is used as it is; one
%         from another build of uartbox is replaced, which needs it cleared
%         first (clear uartbox_TAG).
%
% See also uartbox, uartboxports.

if nargin < 1 || ~ischar(tag) || isempty(tag)
  error('uartboxcopy: TAG must be a text such as ''gps''');
end
name = ['uartbox_' tag];
if ~isvarname(name)
  error('uartboxcopy: uartbox_%s is no valid function name: use letters, digits and underscores', tag);
end
src = which('uartbox');
[~, ~, ext] = fileparts(src);
if isempty(src) || strcmp(ext, '.m')
  error('uartboxcopy: the compiled uartbox is not on the path');
end
if nargin < 2 || isempty(folder)
  folder = session_folder();
  uartboxport.checkPrivateFolder(folder);
elseif exist(folder, 'dir') ~= 7
  error('uartboxcopy: %s is not a folder', folder);
end

dest = fullfile(folder, [name ext]);
if ~same_file(src, dest)
  if exist(dest, 'file')
    % A new file, never the old one rewritten: a host may have it mapped.
    delete(dest);
    if exist(dest, 'file')
      error('uartboxcopy: %s is in use; clear %s first', dest, name);
    end
  end
  [ok, message] = copyfile(src, dest);
  if ~ok
    error('uartboxcopy: cannot copy %s to %s: %s', src, dest, message);
  end
end
if ~any(strcmp(folder, strsplit(path(), pathsep())))
  addpath(folder);
end
rehash();
f = str2func(name);
end

function folder = session_folder()
% Made new for this user alone, never taken over; the cleanup held here
% goes when the host exits (or this function is cleared), and removes the
% folder with its copies.
persistent made cleanup
if isempty(made) || exist(made, 'dir') ~= 7
  made = uartboxport.newPrivateFolder();
  cleanup = onCleanup(@() uartboxport.removePrivateFolder(made));
end
folder = made;
end

function same = same_file(a, b)
same = false;
fa = fopen(a, 'r');
fb = fopen(b, 'r');
if fa >= 0 && fb >= 0
  same = isequal(fread(fa, Inf, '*uint8'), fread(fb, Inf, '*uint8'));
end
if fa >= 0
  fclose(fa);
end
if fb >= 0
  fclose(fb);
end
end
