# bash completion for tavrin-fan: commands, their options, FAN= for set (the fans the
# daemon reports, or 0 and 1 when it cannot be asked), and the presets and files for curve. Plain bash 3.2 too (macOS): no mapfile;
# the words hold no spaces, so splitting compgen's lines is safe.
_tavrin_fan() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local cmd="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      status | watch | set | auto | doctor | help | curve)
        cmd=${COMP_WORDS[i]}
        break
        ;;
    esac
  done
  COMPREPLY=()
  case $prev in
    -n | -i | --interval)
      COMPREPLY=($(compgen -W "0.5 1 2 5" -- "$cur"))
      return
      ;;
    =) return ;; # a speed: nothing to offer
    --config)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --hysteresis) return ;; # a number of degrees
  esac
  [ "$cur" = "=" ] && return
  local words
  case $cmd in
    "") words="status watch set auto doctor curve help --help --version" ;;
    status) words="--json -j --help" ;;
    watch) words="--interval -n --help" ;;
    auto) words="--help" ;;
    doctor) words="--json -j --try --help" ;;
    help) words="status watch set auto doctor curve" ;;
    curve)
      if [[ $cur == -* ]]; then
        words="--interval -n --hysteresis --config --quiet -q --json -j --show --help"
      else
        words="quiet balanced cool"
      fi
      ;;
    set)
      if [[ $cur == -* ]]; then
        words="--json -j --hold --help"
      else
        local fans
        fans=$("${COMP_WORDS[0]}" status 2>/dev/null | awk '/^ *[0-9]+ / { printf "%s= ", $1 }')
        words="all= ${fans:-0= 1=}"
        compopt -o nospace 2>/dev/null
      fi
      ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _tavrin_fan tavrin-fan
