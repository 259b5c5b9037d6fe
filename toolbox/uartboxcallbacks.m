function n = uartboxcallbacks(varargin)
% uartboxcallbacks  Runs the uartboxport callbacks that are due, now.
%
%   uartboxcallbacks()
%   n = uartboxcallbacks()
%
% Calls, for every uartboxport with a callback configured, the
% BytesAvailableFcn of each terminator or count of bytes that has come,
% and its ErrorOccurredFcn once its device has gone; n is how many objects
% have callbacks configured.
%
% The callbacks run on their own whenever the host is idle: in MATLAB from
% a timer each object owns (at the prompt, in pause and drawnow), in GNU
% Octave from its input event hook, while the prompt waits for a command.
% A script that waits in GNU Octave gives them no chance: pause and
% drawnow run no hook there. Such a script waits with
%
%   while ~done
%     uartboxcallbacks();
%     pause(0.05);
%   end
%
% runCallbacks(p) does the same for one object.
%
% See also uartboxport.

% The list of objects is kept here, and locked in memory while it has any,
% so that clear all leaves the hook and its objects together.
persistent objs keys hook
if ~iscell(objs)
  objs = {};
  keys = [];
end
if nargin == 0
  list = objs;
  for i = 1:numel(list)
    try
      runCallbacks(list{i});
    catch
      % An object deleted meanwhile: its delete took it off the list.
    end
  end
  n = numel(objs);
  return;
end
here = keys == varargin{3};
if strcmp(varargin{1}, 'add')
  if ~any(here)
    objs{end + 1} = varargin{2};
    keys(end + 1) = varargin{3};
  end
else
  objs(here) = [];
  keys(here) = [];
end
n = numel(objs);
if exist('OCTAVE_VERSION', 'builtin')
  if n > 0 && isempty(hook)
    hook = add_input_event_hook(@uartboxcallbacks);
    mlock();
  elseif n == 0 && ~isempty(hook)
    remove_input_event_hook(hook);
    hook = [];
    munlock();
  end
end
end
